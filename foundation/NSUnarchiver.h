// NSUnarchiver: reads object trees back from a byte buffer in the archive
// format.
//
// Retains its buffer and keeps every object it decoded, nested or not,
// alive until it is destroyed; callers retain what they keep longer. There
// are no back-references: an object written twice reads back as two objects.
// One thread at a time.
//
// The input may be damaged or hostile: no read goes past the end of the
// buffer, announced counts and lengths are checked against what is left,
// nesting is limited to kMaxDepth levels. The first damage found fails the
// reader for good: that decodeObject and every later one yield nothing, and
// one line "archive damaged: ..." is logged.
#pragma once

#include "foundation/NSCoder.h"

#include <string>
#include <vector>

class NSData;
class NSString;

class NSUnarchiver : public NSCoder {
    QEL_CLASS(NSUnarchiver, NSCoder)
public:
    // Entries nested deeper than this are damage, not data.
    static constexpr uint32_t kMaxDepth = 256;

    NSUnarchiver() { decoded_.reserve(100); }

    // Reads data (retained) from its first byte.
    Ref<NSUnarchiver> initForReadingWithData(NSData* data);

    // The next entry's object, or nothing when the input is damaged.
    Ref<NSObject> decodeObject() override;
    // The next bytes block as a view into the buffer, valid while the reader
    // lives and the buffer is not changed.
    bool decodeBytes(std::string_view* out) override;
    uint32_t remainingBytes() const override;

    // The root object of the file; nothing for a missing or empty file or
    // damaged contents.
    static Ref<NSObject> unarchiveObjectWithFile(NSString* path);
    // The root object of the buffer; nothing for an absent buffer or damaged
    // contents.
    static Ref<NSObject> unarchiveObjectWithData(NSData* data);

private:
    Ref<NSObject> decodeEntry();
    // Fails the reader, keeping the first reason found.
    void damaged(std::string reason);

    Ref<NSData> data_;
    uint32_t position_ = 0;
    uint32_t depth_ = 0;
    uint32_t entryStart_ = 0; // of the entry being read, for the log line
    std::vector<Ref<NSObject>> decoded_;
    std::string reason_;
    bool logged_ = false;
};
