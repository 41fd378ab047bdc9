/*
 * Turns an object tree into bytes by recursion: encodeObject checks the state and depth,
 * writeEntry puts the class name, and the object's encodeWithCoder calls back for its children. An
 * open Reuse scope short-cuts this by copying an entry's earlier bytes. After a failure the encode
 * methods add nothing more, and archivedDataWithRootObject then returns no data.
 */
#include "foundation/NSArchiver.h"

#include "foundation/Coding.h"
#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <algorithm>

QEL_DEFINE_CLASS(NSArchiver)

namespace {

// The innermost open scope of this thread; outer_ links to the others. Scopes must therefore close
// in reverse order, on the thread that opened them.
thread_local NSArchiver::Reuse* openReuse = nullptr;

} // namespace

NSArchiver::Reuse::Reuse() : outer_(openReuse) {
    openReuse = this;
}

NSArchiver::Reuse::~Reuse() {
    openReuse = outer_;
}

void NSArchiver::Reuse::add(NSObject* object) {
    if (!object) return;
    for (const Entry& entry : entries_)
        if (entry.object.get() == object) return;
    entries_.push_back({Ref<NSObject>(object), {}, 0});
}

NSArchiver::Reuse::Entry* NSArchiver::Reuse::entryFor(NSObject* object) {
    for (Reuse* scope = this; scope; scope = scope->outer_)
        for (Entry& entry : scope->entries_)
            if (entry.object.get() == object) return &entry;
    return nullptr;
}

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
    Reuse::Entry* kept = openReuse && !listener_ ? openReuse->entryFor(object) : nullptr;
    if (!kept) {
        writeEntry(object);
        return;
    }
    std::vector<uint8_t>& out = data_->storage();
    // Deeper than allowed here it is written, and refused, as always.
    if (!kept->bytes.empty() && depth_ + kept->levels < kMaxDepth) {
        out.insert(out.end(), kept->bytes.begin(), kept->bytes.end());
        deepest_ = std::max(deepest_, depth_ + kept->levels);
        return;
    }
    const size_t start = out.size();
    const uint32_t outer = deepest_;
    // The mark restarts at this object's level to measure its subtree alone, and is merged with
    // the outer mark afterwards. With outer 9, an object at depth 3 holding one level of children
    // reaches 4: levels is 1 and the mark returns to 9.
    deepest_ = depth_;
    writeEntry(object);
    const uint32_t levels = deepest_ - depth_;
    deepest_ = std::max(outer, deepest_);
    // Bytes from a failed write are incomplete and must not be kept for copying. If the entry was
    // filled while the body was being written, the first bytes stay.
    if (failed() || !kept->bytes.empty()) return;
    // start is an offset because the buffer may have moved while it grew.
    kept->bytes.assign(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    kept->levels = levels;
}

void NSArchiver::writeEntry(NSObject* object) {
    std::vector<uint8_t>& out = data_->storage();
    if (listener_) listener_->entryStarts(object, depth_, out.size());
    deepest_ = std::max(deepest_, depth_);
    coding::PutClassName(&out, object->class_()->name());
    // The level is raised only around the body, so children see one more than their parent and
    // siblings see the same.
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
    // A record's archive is a few kilobytes: far fewer steps of growth.
    data->storage().reserve(kFirstCapacity);
    Ref<NSArchiver> archiver = alloc()->initForWritingWithMutableData(data);
    archiver->encodeRootObject(root);
    if (archiver->failed()) return {};
    return data;
}

bool NSArchiver::archiveRootObject_toFile(NSObject* root, NSString* path) {
    Ref<NSMutableData> data = archivedDataWithRootObject(root);
    // When the archive fails, no write is attempted and an existing file at path stays as it was.
    return data && data->writeToFile_atomically(path, true);
}
