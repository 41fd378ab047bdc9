#include "foundation/NSArchiver.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"

QEL_DEFINE_CLASS(NSArchiver)

namespace {
void appendLength(std::vector<uint8_t>& out, uint32_t length) {
    uint8_t le[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    out.insert(out.end(), le, le + 4);
}
} // namespace

Ref<NSArchiver> NSArchiver::initForWritingWithMutableData(NSMutableData* data) {
    data_ = data;
    return Ref<NSArchiver>(this);
}

void NSArchiver::encodeObject(NSObject* object) {
    if (!object || !data_ || failed()) return;
    if (depth_ >= NSUnarchiver::kMaxDepth) {
        LogMessage("archive not written: objects nested deeper than %u levels (a cycle?)",
                   NSUnarchiver::kMaxDepth);
        fail();
        return;
    }
    const std::string& name = object->class_()->name();
    std::vector<uint8_t>& out = data_->storage();
    appendLength(out, static_cast<uint32_t>(name.size() + 1));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    ++depth_;
    object->encodeWithCoder(this);
    --depth_;
}

void NSArchiver::encodeBytes_length(const void* bytes, uint32_t length) {
    if (!data_ || failed()) return;
    std::vector<uint8_t>& out = data_->storage();
    appendLength(out, length);
    if (length == 0) return;
    const auto* b = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), b, b + length);
}

Ref<NSMutableData> NSArchiver::archivedDataWithRootObject(NSObject* root) {
    Ref<NSMutableData> data = NSMutableData::data();
    Ref<NSArchiver> archiver = alloc()->initForWritingWithMutableData(data);
    archiver->encodeRootObject(root);
    if (archiver->failed()) return {};
    return data;
}

bool NSArchiver::archiveRootObject_toFile(NSObject* root, NSString* path) {
    Ref<NSMutableData> data = archivedDataWithRootObject(root);
    return data && data->writeToFile_atomically(path, true);
}
