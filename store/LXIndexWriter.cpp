/*
 * Encodes an index tree through NSArchiver while listening to the entries as they start, and
 * remembers the byte offsets of numbers that may change later. encode resets the offsets, fills
 * them through entryStarts and takes over the bytes; patch and patchAt then overwrite eight bytes
 * at such an offset. Offsets belong to the bytes of the last encode, so the two are replaced or
 * dropped together.
 */
#include "store/LXIndexWriter.h"

#include "foundation/Coding.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "store/LXManagedObject.h"

namespace {

// A canonical identifier text ("17", no sign, no leading zero), or -1.
int64_t identifierOf(NSObject* key) {
    auto* s = as<NSString>(key);
    if (!s) return -1;
    std::string_view t = s->view();
    // Nine digits at most, so the value (up to 999999999) fits the int32_t it is later cast to;
    // "0" and "017" give -1.
    if (t.empty() || t.size() > 9 || t[0] == '0') return -1;
    int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

bool LXIndexWriter::encode(LXManagedObject* index) {
    positions_.clear();
    lengths_.clear();
    fileSize_ = kNone;
    open_.clear();
    meta_ = index ? index->objectForKeyPath("meta") : nullptr;
    pos_ = index ? index->objectForKeyPath("objects.pos") : nullptr;
    length_ = index ? index->objectForKeyPath("objects.length") : nullptr;

    Ref<NSMutableData> data = NSMutableData::data();
    data->storage().reserve(out_.size());
    Ref<NSArchiver> archiver = NSArchiver::alloc()->initForWritingWithMutableData(data);
    archiver->setEntryListener(this);
    archiver->encodeRootObject(index);
    valid_ = index && !archiver->failed();
    out_ = valid_ ? std::move(data->storage()) : std::vector<uint8_t>();
    if (!valid_) {
        positions_.clear();
        lengths_.clear();
        fileSize_ = kNone;
    }
    open_.clear();
    return valid_;
}

// A dictionary body after its count is key, value, key, value, ...: the
// entry after a key under one of the noted levels is that key's number.
void LXIndexWriter::entryStarts(NSObject* object, uint32_t depth, size_t entryOffset) {
    // Cuts away entries that ended since the last call, leaving the ancestors, with the parent at
    // depth - 1.
    open_.resize(depth);
    if (depth > 0) {
        Open& parent = open_[depth - 1];
        // Even children are keys, odd ones values: under pos_, child 0 "17" sets key to 17 and
        // child 1 stores its offset in positions_[17].
        bool isKey = parent.children++ % 2 == 0;
        bool noted = parent.object == pos_ || parent.object == length_ || parent.object == meta_;
        if (noted && isKey) {
            auto* text = as<NSString>(object);
            parent.key = identifierOf(object);
            parent.fileSizeKey = text && text->view() == "filesize";
        } else if (noted && object->class_() == NSNumber::classObject()) {
            size_t at = entryOffset + coding::kNumberValueOffset;
            if (parent.object == meta_ && parent.fileSizeKey) fileSize_ = at;
            if (parent.object == pos_ && parent.key >= 0)
                positions_[static_cast<int32_t>(parent.key)] = at;
            if (parent.object == length_ && parent.key >= 0)
                lengths_[static_cast<int32_t>(parent.key)] = at;
        }
    }
    open_.push_back({object, 0, -1, false});
}

bool LXIndexWriter::patch(const Offsets& offsets, int32_t id, double value) {
    auto it = offsets.find(id);
    return it != offsets.end() && patchAt(it->second, value);
}

bool LXIndexWriter::patchAt(size_t offset, double value) {
    // kNone is tested before the sum, since SIZE_MAX + 8 would wrap to 7 and pass the bounds
    // check.
    if (!valid_ || offset == kNone || offset + 8 > out_.size()) return false;
    coding::EncodeDouble(&out_[offset], value);
    return true;
}
