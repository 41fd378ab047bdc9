// NSArchiver: writes object trees into a byte buffer in the archive format.
//
// Each object becomes an entry: its own class name (ASCII + NUL) as a bytes
// block, then the body the class writes. No header, no references between
// objects: an object met twice is written twice. Owns (retains) its buffer.
// One thread at a time.
//
// A tree nested deeper than a reader accepts (a cycle, in practice) is not
// written: the writer logs one line and fails, so it never recurses without
// bound and never produces an archive nobody can read.
#pragma once

#include "foundation/NSCoder.h"
#include "foundation/NSMutableData.h"

class NSString;

class NSArchiver : public NSCoder {
    QEL_CLASS(NSArchiver, NSCoder)
public:
    // Appends to data (retained); an absent buffer makes a writer that
    // writes nothing.
    Ref<NSArchiver> initForWritingWithMutableData(NSMutableData* data);

    // An absent object writes nothing at all.
    void encodeObject(NSObject* object) override;
    void encodeBytes_length(const void* bytes, uint32_t length) override;
    NSMutableData* archiverData() const { return data_.get(); }

    // The archive of root in a new buffer, or nothing when it cannot be
    // written.
    static Ref<NSMutableData> archivedDataWithRootObject(NSObject* root);
    // Writes the archive of root to path through an atomic replace; true when
    // the whole file was written and renamed into place.
    static bool archiveRootObject_toFile(NSObject* root, NSString* path);

private:
    Ref<NSMutableData> data_;
    uint32_t depth_ = 0;
};
