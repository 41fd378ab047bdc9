#include "foundation/NSArchiver.h"

#include "foundation/Coding.h"
#include "foundation/Functions.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSArchiver)

Ref<NSArchiver> NSArchiver::initForWritingWithMutableData(NSMutableData* data) {
    data_ = data;
    return Ref<NSArchiver>(this);
}

void NSArchiver::encodeObject(NSObject* object) {
    if (!object || !data_ || failed()) return;
    if (depth_ >= kMaxDepth) {
        LogWarning("archive not written: objects nested deeper than %u levels (a cycle?)",
                   kMaxDepth);
        fail();
        return;
    }
    std::vector<uint8_t>& out = data_->storage();
    if (listener_) listener_->entryStarts(object, depth_, out.size());
    coding::PutClassName(&out, object->class_()->name());
    ++depth_;
    object->encodeWithCoder(this);
    --depth_;
}

void NSArchiver::encodeBytes_length(const void* bytes, uint32_t length) {
    if (!data_ || failed()) return;
    coding::PutBlock(&data_->storage(), bytes, length);
}

void NSArchiver::encodeNumber(double value) {
    if (!data_ || failed()) return;
    coding::PutNumberEntry(&data_->storage(), value);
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
