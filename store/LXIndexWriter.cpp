#include "store/LXIndexWriter.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "store/LXManagedObject.h"

#include <cstring>

namespace {

// A canonical identifier text ("17", no sign, no leading zero), or -1.
int32_t identifierOf(const NSString* key) {
    std::string_view t = key->view();
    if (t.empty() || t.size() > 9 || t[0] == '0') return -1;
    int32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

void LXIndexWriter::header(std::string_view className) {
    block(className.data(), static_cast<uint32_t>(className.size() + 1)); // with its NUL
}

void LXIndexWriter::block(const void* bytes, uint32_t length) {
    uint8_t le[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    out_.insert(out_.end(), le, le + 4);
    const auto* b = static_cast<const uint8_t*>(bytes);
    out_.insert(out_.end(), b, b + length);
}

void LXIndexWriter::number(double value) {
    header("NSNumber");
    uint64_t bits;
    memcpy(&bits, &value, 8);
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<uint8_t>(bits >> (8 * i));
    block(le, 8);
}

bool LXIndexWriter::encode(LXManagedObject* index) {
    out_.clear();
    positions_.clear();
    lengths_.clear();
    fileSize_ = kNone;
    valid_ = index && encodeObject(index, 0);
    if (!valid_) {
        positions_.clear();
        lengths_.clear();
        fileSize_ = kNone;
        Ref<NSMutableData> data = NSArchiver::archivedDataWithRootObject(index);
        out_.assign(data ? data->bytes() : nullptr,
                    data ? data->bytes() + data->length() : nullptr);
        return false;
    }
    return true;
}

// The bodies as the classes' own encodeWithCoder write them; anything else
// is left to NSArchiver.
bool LXIndexWriter::encodeObject(NSObject* o, uint32_t depth) {
    if (!o || depth >= NSUnarchiver::kMaxDepth) return false;
    Class* cls = o->class_();
    if (cls == NSString::classObject() || cls == NSMutableString::classObject() ||
        cls->name() == "NSConstantString") {
        const std::string& text = static_cast<NSString*>(o)->stdString();
        header(cls->name());
        block(text.c_str(), static_cast<uint32_t>(text.size() + 1));
        return true;
    }
    if (cls == NSNumber::classObject()) {
        number(static_cast<NSNumber*>(o)->doubleValue());
        return true;
    }
    if (o == NSNull::null()) { // the values of a set's dictionary
        header("NSNull");
        number(0);
        return true;
    }
    if (cls == LXManagedObject::classObject() || cls == NSMutableDictionary::classObject() ||
        cls == NSDictionary::classObject()) {
        header(cls->name());
        return encodeDictionaryBody(static_cast<NSDictionary*>(o), depth, Slot::None);
    }
    if (cls == NSMutableSet::classObject() || cls == NSSet::classObject()) {
        // A set writes its dictionary, always named "NSMutableDictionary".
        header(cls->name());
        header("NSMutableDictionary");
        return encodeDictionaryBody(static_cast<NSSet*>(o)->dict(), depth + 1, Slot::None);
    }
    return false;
}

bool LXIndexWriter::encodeDictionaryBody(const NSDictionary* d, uint32_t depth, Slot slot) {
    number(d->count());
    bool ok = true;
    d->forEach([&](NSObject* key, NSObject* value) {
        if (!ok || !(ok = encodeObject(key, depth + 1))) return;
        auto* name = as<NSString>(key);
        Class* cls = value->class_();
        if (name && cls == NSNumber::classObject()) {
            // The double follows the class name block (4 + 9) and its length.
            uint32_t at = static_cast<uint32_t>(out_.size()) + 17;
            if (slot == Slot::Meta && name->view() == "filesize") fileSize_ = at;
            if (slot == Slot::Positions || slot == Slot::Lengths) {
                Offsets& offsets = slot == Slot::Positions ? positions_ : lengths_;
                int32_t id = identifierOf(name);
                if (id >= 0) offsets[id] = at;
            }
            number(static_cast<NSNumber*>(value)->doubleValue());
            return;
        }
        if (cls == NSMutableDictionary::classObject() || cls == NSDictionary::classObject()) {
            Slot inner = Slot::None;
            if (depth == 0 && name && name->view() == "meta") inner = Slot::Meta;
            if (depth == 0 && name && name->view() == "objects") inner = Slot::Objects;
            if (slot == Slot::Objects && name && name->view() == "pos") inner = Slot::Positions;
            if (slot == Slot::Objects && name && name->view() == "length") inner = Slot::Lengths;
            header(cls->name());
            ok = depth + 1 < NSUnarchiver::kMaxDepth &&
                 encodeDictionaryBody(static_cast<NSDictionary*>(value), depth + 1, inner);
            return;
        }
        ok = encodeObject(value, depth + 1);
    });
    return ok;
}

bool LXIndexWriter::patch(const Offsets& offsets, int32_t id, double value) {
    auto it = offsets.find(id);
    return it != offsets.end() && patchAt(it->second, value);
}

bool LXIndexWriter::patchAt(uint32_t offset, double value) {
    if (!valid_ || offset == kNone || offset + 8 > out_.size()) return false;
    uint64_t bits;
    memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i)
        out_[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
    return true;
}
