/*
 * Decodes an archive by recursive descent over one byte range. Each piece is a block, a length
 * followed by that many bytes. An entry is a class name block followed by a body that depends on
 * the class, and containers call back into entry for their members. The methods share one cursor,
 * which only moves forward, so every body must be consumed in stream order. An empty result at any
 * level passes up to the root, and decode then starts again from the first byte with NSUnarchiver.
 */
#include "store/LXEntryReader.h"

#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"
#include "store/LXManagedObject.h"

#include <cmath>
#include <cstring>

namespace {

// A block without a NUL is taken whole; "ab\0c" gives "ab".
std::string cutAtNul(std::string_view block) {
    size_t nul = block.find('\0');
    return std::string(nul == std::string_view::npos ? block : block.substr(0, nul));
}

bool doubleOf(std::string_view block, double* value) {
    if (block.size() != 8) return false;
    uint64_t bits = 0;
    // Lowest byte first whatever the host's byte order: 00 00 00 00 00 00 F0 3F gives 1.0.
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(static_cast<uint8_t>(block[i])) << (8 * i);
    memcpy(value, &bits, 8);
    return true;
}

} // namespace

Ref<NSObject> LXEntryReader::read(NSData* data) {
    if (!data) return {};
    LXEntryReader reader(data->bytes(), data->bytes() + data->length());
    return reader.entry();
}

Ref<NSObject> LXEntryReader::decode(NSData* data) {
    if (Ref<NSObject> root = read(data)) return root;
    // Damage, or a class this reader leaves alone.
    return NSUnarchiver::unarchiveObjectWithData(data);
}

bool LXEntryReader::block(std::string_view* out) {
    if (end_ - p_ < 4) return false;
    uint32_t length = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
                      static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    // The length is compared with what remains, not added to the cursor first, so a huge value
    // cannot wrap past the end. The cursor moves only once the whole block is known to be there.
    if (length > static_cast<size_t>(end_ - p_ - 4)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_ + 4), length);
    p_ += 4 + length;
    return true;
}

bool LXEntryReader::className(std::string_view* out) {
    if (!block(out)) return false;
    *out = out->substr(0, out->find('\0'));
    return !out->empty();
}

// A count as NSCoder::decodeCount accepts it: a number entry holding a whole
// count that the rest of the input can hold (every entry takes 5 bytes).
bool LXEntryReader::count(uint32_t* n) {
    std::string_view name, body;
    double v;
    if (!className(&name) || name != "NSNumber" || !block(&body) || !doubleOf(body, &v))
        return false;
    // The negated comparison also refuses NaN, which fails every ordering. With 12 bytes left the
    // limit is 2.4, so a count of 2 passes and 3 is refused.
    if (!(v >= 0) || v != std::floor(v) || v > static_cast<double>(end_ - p_) / 5.0) return false;
    *n = static_cast<uint32_t>(v);
    return true;
}

Ref<NSObject> LXEntryReader::entry() {
    // Bounds the recursion, since nested containers in the input would otherwise use up the stack.
    // Both early returns come before the increment, so depth_ stays balanced.
    if (depth_ >= NSUnarchiver::kMaxDepth) return {};
    std::string_view name, body;
    if (!className(&name)) return {};
    ++depth_;
    Ref<NSObject> result;
    // A class not named in this chain leaves result empty, which makes the whole read fail over to
    // NSUnarchiver.
    if (name == "NSString" || name == "NSConstantString") {
        if (block(&body)) result = Ref<NSObject>::adopt(new NSString(cutAtNul(body)));
    } else if (name == "NSNumber") {
        double v;
        if (block(&body) && doubleOf(body, &v)) result = Ref<NSObject>::adopt(new NSNumber(v));
    } else if (name == "NSMutableArray" || name == "NSArray") {
        result = arrayBody(); // every array reads back mutable
    } else if (name == "NSNull") {
        // The inner entry must still be decoded, because that is what moves the cursor past it to
        // the next member.
        if (entry()) result = Ref<NSObject>(NSNull::null()); // the inner entry is dropped
    } else if (name == "NSMutableDictionary") {
        result = dictionaryBody(NSMutableDictionary::classObject());
    } else if (name == "LXManagedObject") {
        result = dictionaryBody(LXManagedObject::classObject());
    } else if (name == "NSMutableString") {
        if (block(&body)) result = Ref<NSObject>::adopt(new NSMutableString(cutAtNul(body)));
    } else if (name == "NSMutableSet" || name == "NSSet") {
        Ref<NSObject> inner = entry();
        if (as<NSDictionary>(inner.get())) {
            Class* cls = name == "NSSet" ? NSSet::classObject() : NSMutableSet::classObject();
            result = cls->alloc();
            result->setValue_forKey(inner, NSSTR("dict")); // adopted, as reading a set does
        }
    }
    --depth_;
    return result;
}

Ref<NSObject> LXEntryReader::arrayBody() {
    uint32_t n;
    if (!count(&n)) return {};
    Ref<NSMutableArray> a = NSMutableArray::array();
    // The count comes from the input, so the advance allocation is capped: 5000 items reserve 1024
    // and the array grows from there.
    a->reserve(n < 1024 ? n : 1024);
    for (uint32_t i = 0; i < n; ++i) {
        Ref<NSObject> item = entry();
        if (!item) return {};
        a->addObject(item);
    }
    return a;
}

// n buckets (10 when none), the pairs inserted in stream order.
Ref<NSObject> LXEntryReader::dictionaryBody(Class* cls) {
    uint32_t n;
    if (!count(&n)) return {};
    Ref<NSObject> object = cls->alloc();
    auto* d = as<NSMutableDictionary>(object.get());
    if (!d) return {};
    d->initWithCapacity(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Key and value are read in separate statements because both advance the cursor and the
        // key comes first in the stream.
        Ref<NSObject> key = entry();
        if (!key) return {};
        Ref<NSObject> value = entry();
        if (!value) return {};
        d->setObject_forKey(value, key);
    }
    return object;
}
