#include "foundation/NSUnarchiver.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSData.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/StringInterner.h"

#include <cstring>

QEL_DEFINE_CLASS(NSUnarchiver)

namespace {

struct Selection {
    std::string_view name;
    Class* cls;
};

// The classes most archives are made of, without a registry lookup per
// entry. "NSConstantString" reads back as a plain string. Every other name
// (NSDate, the sets, the store and sync classes) goes through the registry.
const Selection* directSelection(std::string_view name) {
    static const Selection table[] = {
        {"NSString", NSString::classObject()},
        {"NSConstantString", NSString::classObject()},
        {"NSMutableString", NSMutableString::classObject()},
        {"NSNumber", NSNumber::classObject()},
        {"NSMutableDictionary", NSMutableDictionary::classObject()},
        {"NSDictionary", NSDictionary::classObject()},
        // Every array reads back mutable: make that one at once.
        {"NSMutableArray", NSMutableArray::classObject()},
        {"NSArray", NSMutableArray::classObject()},
        {"NSData", NSData::classObject()},
        {"NSMutableData", NSMutableData::classObject()},
    };
    for (const Selection& s : table)
        if (s.name == name) return &s;
    return nullptr;
}

// Classes found in the registry, per thread: names are looked up once, not
// under the registry's lock per entry. Only hits are kept (a class may
// register later), and classes are never unregistered.
Class* namedClass(std::string_view name) {
    thread_local std::vector<std::pair<std::string, Class*>> cache;
    for (const auto& [cached, cls] : cache)
        if (cached == name) return cls;
    Class* cls = Class::named(name);
    if (cls && cache.size() < 32) cache.emplace_back(std::string(name), cls);
    return cls;
}

// A name from the input, shortened and made printable for the log line.
std::string printable(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 64))
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    if (name.size() > 64) out += "...";
    return out;
}

} // namespace

Ref<NSUnarchiver> NSUnarchiver::initForReadingWithData(NSData* data) {
    startOver(data ? data->view() : std::string_view());
    data_ = data;
    return Ref<NSUnarchiver>(this);
}

Ref<NSUnarchiver> NSUnarchiver::initForReadingWithBytes(std::string_view bytes) {
    startOver(bytes);
    return Ref<NSUnarchiver>(this);
}

void NSUnarchiver::startOver(std::string_view bytes) {
    data_ = nullptr;
    input_ = bytes;
    position_ = 0;
    depth_ = 0;
    entryStart_ = 0;
    decoded_.clear();
    stringsRead_ = 0;
    echo_.clear();
    echoAt_ = 0;
    reason_.clear();
    logged_ = false;
    resetFailure();
}

uint32_t NSUnarchiver::remainingBytes() const {
    return static_cast<uint32_t>(input_.size() - position_);
}

void NSUnarchiver::damaged(std::string reason) {
    if (reason_.empty()) reason_ = reason + " (entry at byte " + std::to_string(entryStart_) + ")";
    fail();
}

bool NSUnarchiver::decodeBytes(std::string_view* out) {
    if (failed()) return false;
    if (nextBlock(out)) return true;
    std::string_view input = input_.substr(position_);
    uint32_t length;
    if (!coding::GetFixed32(&input, &length))
        damaged(input.empty() ? "archive ends where a block should start"
                              : "truncated block length");
    else
        damaged("block of " + std::to_string(length) + " bytes runs past the end");
    return false;
}

Ref<NSObject> NSUnarchiver::decodeObject() {
    if (failed()) return {};
    if (depth_ > 0 && depth_ < kMaxDepth) {
        // Nested strings and numbers, most entries of every archive, need
        // none of the bookkeeping below when they read whole; anything
        // else, damage included, goes the long way.
        uint32_t start = position_;
        std::string_view name, body;
        if (nextBlock(&name)) {
            Kind kind = kindOfName(name);
            double v;
            if (kind == Kind::String && nextBlock(&body)) return stringOf(body, nullptr);
            if (kind == Kind::Number && nextBlock(&body) && coding::DoubleOfBlock(body, &v))
                return NSNumber::numberWithDouble(v);
        }
        position_ = start;
    }
    Ref<NSObject> object;
    uint32_t outerStart = entryStart_;
    entryStart_ = position_;
    if (depth_ >= kMaxDepth) {
        damaged("entries nested deeper than " + std::to_string(kMaxDepth) + " levels");
    } else {
        ++depth_;
        object = decodeEntry();
        --depth_;
    }
    entryStart_ = outerStart;
    if (failed()) object = nullptr;
    if (!object) {
        // One line for the whole archive, written when the outermost entry
        // gives up, not one per level on the way out.
        if (!failed()) damaged("entry yields no object");
        if (depth_ == 0 && !logged_) {
            logged_ = true;
            LogMessage("archive damaged: %s", reason_.c_str());
        }
        return {};
    }
    if (depth_ == 0) decoded_.push_back(object);
    return object;
}

bool NSUnarchiver::decodeClassName(std::string_view* name) {
    std::string_view block;
    if (!decodeBytes(&block)) return false;
    *name = block.substr(0, block.find('\0'));
    if (name->empty()) {
        damaged("empty class name");
        return false;
    }
    return true;
}

NSUnarchiver::PlainNumber NSUnarchiver::decodePlainNumber(double* value) {
    if (failed()) return PlainNumber::Failed;
    if (nextWrittenNumber(value)) return PlainNumber::Read;
    uint32_t start = position_;
    std::string_view block;
    if (nextBlock(&block) && kindOfName(block) == Kind::Number && nextBlock(&block) &&
        coding::DoubleOfBlock(block, value))
        return PlainNumber::Read;
    // Anything unusual: judged, and its damage named, the long way.
    position_ = start;
    std::string_view name;
    if (!decodeClassName(&name)) return PlainNumber::Failed;
    if (name != "NSNumber") {
        position_ = start; // for the general path to judge
        return PlainNumber::Other;
    }
    if (decodeDouble(value)) return PlainNumber::Read;
    damaged("bad NSNumber body");
    return PlainNumber::Failed;
}

bool NSUnarchiver::decodeCount(uint32_t* count) {
    double v;
    switch (decodePlainNumber(&v)) {
    case PlainNumber::Failed:
        return false;
    case PlainNumber::Other:
        return NSCoder::decodeCount(count);
    case PlainNumber::Read:
        break;
    }
    if (!isPlausibleCount(v, remainingBytes())) {
        damaged("implausible count");
        return false;
    }
    *count = static_cast<uint32_t>(v);
    return true;
}

bool NSUnarchiver::skipObject() {
    double v;
    switch (decodePlainNumber(&v)) {
    case PlainNumber::Failed:
        return false;
    case PlainNumber::Other:
        return NSCoder::skipObject();
    case PlainNumber::Read:
        break;
    }
    return true;
}

Ref<NSObject> NSUnarchiver::decodeStringBody(uint32_t* hash) {
    std::string_view block;
    // A whole block the short way; damage is judged and named by decodeBytes.
    if ((failed() || !nextBlock(&block)) && !decodeBytes(&block)) return {};
    return stringOf(block, hash);
}

Ref<NSObject> NSUnarchiver::stringOfText(std::string_view block, uint32_t* hash) {
    std::string_view text = block.substr(0, block.find('\0'));
    if (strings_) {
        uint32_t place = stringsRead_ - 1;
        // Long texts keep strings of their own, as the table gives them.
        if (text.size() > StringInterner::kMaxLength) return strings_->intern(text, hash);
        if (place >= kRecent) return echoOf(text, hash);
        if (recent_.size() <= place) recent_.resize(place + 1);
        Recent& r = recent_[place];
        bool same = text.size() <= kRecentText ? r.string && r.length == text.size() &&
                                                     sameShortText(r.text, text.data(), text.size())
                                               : r.string && r.string->view() == text;
        if (same) {
            if (hash) {
                if (!r.hashed) r.hash = NSString::hashBytes(text);
                r.hashed = true;
                *hash = r.hash;
            }
            return r.string;
        }
        r.string = strings_->intern(text, hash);
        if (text.size() <= kRecentText) {
            memcpy(r.text, text.data(), text.size());
            r.length = static_cast<uint8_t>(text.size());
        } else {
            r.length = kRecentText + 1; // matches no short text
        }
        r.hashed = hash != nullptr;
        if (hash) r.hash = *hash;
        return r.string;
    }
    if (hash) *hash = NSString::hashBytes(text);
    return NSString::stringWithStdString(std::string(text));
}

Ref<NSObject> NSUnarchiver::echoOf(std::string_view text, uint32_t* hash) {
    // A large archive (a container's index) lists the same identifier texts
    // level after level in the same order: the text expected next is the
    // one after the last text found again, among the texts of the first run.
    if (echoAt_ < echo_.size()) {
        Echo& e = echo_[echoAt_];
        if (e.string->view() == text) {
            ++echoAt_;
            if (hash) {
                if (!e.hashed) e.hash = NSString::hashBytes(text);
                e.hashed = true;
                *hash = e.hash;
            }
            return e.string;
        }
    }
    Ref<NSString> made = strings_->intern(text, hash);
    if (echoAt_ > 0) {
        // Out of step for one text (taken as replaced), or past the run.
        if (++echoAt_ >= echo_.size()) echoAt_ = 0;
    } else if (echo_.size() < kMaxEcho) {
        echo_.push_back({made, hash ? *hash : 0, hash != nullptr});
    }
    return made;
}

Ref<NSObject> NSUnarchiver::decodeEntry() {
    // Strings and numbers (as their classes read them) without the general
    // dance; nested ones whole never get here (decodeObject reads them).
    std::string_view name;
    if (!decodeClassName(&name)) return {};
    if (name == "NSNull") return NSNull::null()->initWithCoder(this);
    if (name == "NSString" || name == "NSConstantString") return decodeStringBody(nullptr);
    if (name == "NSNumber") {
        double v;
        if (!decodeDouble(&v)) {
            damaged("bad NSNumber body");
            return {};
        }
        return NSNumber::numberWithDouble(v);
    }

    const Selection* direct = directSelection(name);
    Class* cls = direct ? direct->cls : namedClass(name);
    if (!cls) {
        damaged("unknown class \"" + printable(name) + "\"");
        return {};
    }
    // Hostile bytes may name any registered class (a lock, a thread, a
    // window): only those made to be read back are created.
    if (!cls->isArchivable()) {
        damaged("class " + printable(name) + " is not archivable");
        return {};
    }
    Ref<NSObject> instance = cls->alloc();
    if (!instance) {
        damaged("class " + printable(name) + " cannot be made");
        return {};
    }
    Ref<NSObject> object = instance->initWithCoder(this);
    // Bodies only say that they failed; the first class to notice names it.
    if (!object || failed()) damaged("bad " + printable(name) + " body");
    return object;
}

bool NSUnarchiver::decodeValueIntoBucketTarget(NSObject* key) {
    // Only the root's own pairs (its body is read at depth 1).
    if (!bucketTarget_ || depth_ != 1 || failed()) return false;
    auto* text = as<NSString>(key);
    if (!text) return false;
    if (text->view() == "count") {
        // Follows from the buckets: the target never takes it.
        if (!skipObject() && !failed()) damaged("bad count");
        return true;
    }
    if (text->view() != "array") return false;
    uint32_t start = position_;
    uint32_t outerStart = entryStart_;
    std::string_view name;
    if (!(nextBlock(&name) && kindOfName(name) == Kind::Array)) {
        position_ = start;
        if (!decodeClassName(&name)) return true;
        if (name != "NSMutableArray" && name != "NSArray") {
            // Not a bucket array: read it as usual and take it the way
            // setBucketArray: takes anything else.
            position_ = start;
            if (Ref<NSObject> value = decodeObject())
                bucketTarget_->setBucketArray(as<NSArray>(value.get()));
            return true;
        }
    }
    entryStart_ = start;
    ++depth_; // the level the array entry would have had
    uint32_t n;
    bool ok = decodeCount(&n);
    if (ok) {
        bucketTarget_->resetBuckets(n); // 10 when empty, as for an empty array
        for (uint32_t b = 0; ok && b < n; ++b)
            ok = decodeBucket(b);
    }
    --depth_;
    entryStart_ = outerStart;
    if (!ok && !failed()) damaged("bad " + printable(name.substr(0, name.find('\0'))) + " body");
    return true;
}

bool NSUnarchiver::decodeBucket(uint32_t b) {
    uint32_t start = position_;
    // The writer's own empty bucket and bucket array head, matched whole;
    // anything else is read and judged below.
    double v;
    if (nextHead(kNullHead)) {
        if (nextWrittenNumber(&v)) return true;
        position_ = start;
    }
    uint32_t n;
    if (nextHead(kArrayHead) && nextWrittenNumber(&v) && isPlausibleCount(v, remainingBytes())) {
        n = static_cast<uint32_t>(v);
        return decodeBucketPairs(b, start, n, "NSMutableArray");
    }
    position_ = start;
    std::string_view name;
    Kind kind = nextBlock(&name) ? kindOfName(name) : Kind::Other;
    if (kind == Kind::Null) {
        // An empty bucket: the marker's body is skipped as its class does.
        uint32_t outerStart = entryStart_;
        entryStart_ = start;
        bool ok = skipObject();
        entryStart_ = outerStart;
        if (!ok && !failed()) damaged("bad NSNull body");
        return ok;
    }
    if (kind != Kind::Array) {
        position_ = start;
        if (!decodeClassName(&name)) return false;
        if (name != "NSMutableArray" && name != "NSArray") {
            // Anything else: read as usual and taken as setBucketArray: takes
            // it (non-arrays skipped).
            position_ = start;
            Ref<NSObject> other = decodeObject();
            if (auto* pairs = as<NSArray>(other.get()))
                for (uint32_t i = 0; i + 1 < pairs->count(); i += 2)
                    bucketTarget_->appendToBucket(b, Ref<NSObject>(pairs->objectAtIndex(i)),
                                                  Ref<NSObject>(pairs->objectAtIndex(i + 1)));
            return static_cast<bool>(other);
        }
    }
    uint32_t outerStart = entryStart_;
    entryStart_ = start;
    ++depth_;
    bool ok = decodeCount(&n);
    // Named as the ordinary read names it, when the count did not say why.
    if (!ok) damaged("bad " + printable(name.substr(0, name.find('\0'))) + " body");
    --depth_;
    entryStart_ = outerStart;
    if (!ok) return false;
    return decodeBucketPairs(b, start, n, name);
}

bool NSUnarchiver::decodeBucketPairs(uint32_t b, uint32_t start, uint32_t n,
                                     std::string_view name) {
    uint32_t outerStart = entryStart_;
    entryStart_ = start;
    ++depth_;
    bool ok = true;
    Ref<NSObject> key;
    uint32_t keyHash = 0;
    bool hashed = false;
    for (uint32_t i = 0; ok && i < n; ++i) {
        // Keys and values are mostly strings: read without the general
        // entry's bookkeeping, keys with the hash their table needs.
        uint32_t itemStart = position_;
        std::string_view itemName, body;
        Ref<NSObject> item;
        bool isKey = i % 2 == 0;
        // A string exactly as the writer makes it, read whole: nothing to judge.
        bool whole = depth_ < kMaxDepth &&
                     (nextHead(kStringHead) || nextHead(kConstantStringHead)) && nextBlock(&body);
        if (!whole) position_ = itemStart;
        if (whole) {
            item = stringOf(body, isKey ? &keyHash : nullptr);
            if (isKey) hashed = true;
        } else if (nextBlock(&itemName) && kindOfName(itemName) == Kind::String &&
                   depth_ < kMaxDepth) {
            entryStart_ = itemStart;
            item = decodeStringBody(isKey ? &keyHash : nullptr);
            if (isKey) hashed = true;
        } else {
            position_ = itemStart;
            item = decodeObject();
            if (isKey) hashed = false;
        }
        if (!item)
            ok = false;
        else if (isKey)
            key = std::move(item);
        else if (hashed)
            bucketTarget_->appendToBucket(b, std::move(key), std::move(item), keyHash);
        else
            bucketTarget_->appendToBucket(b, std::move(key), std::move(item));
    }
    --depth_;
    entryStart_ = outerStart;
    if (!ok && !failed()) damaged("bad " + printable(name.substr(0, name.find('\0'))) + " body");
    return ok;
}

Ref<NSObject> NSUnarchiver::unarchiveObjectWithData(NSData* data) {
    if (!data) return {};
    Ref<NSUnarchiver> reader = alloc()->initForReadingWithData(data);
    return reader->decodeObject();
}

Ref<NSObject> NSUnarchiver::unarchiveObjectWithFile(NSString* path) {
    if (!path) return {};
    Ref<NSData> data = NSData::dataWithContentsOfFile(path);
    if (!data || data->length() == 0) return {};
    return unarchiveObjectWithData(data);
}
