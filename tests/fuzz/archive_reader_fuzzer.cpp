// Feeds arbitrary bytes to the archive reader: it must never read past its
// buffer, crash, hang or take memory the input does not justify, and what it
// accepts must write back.
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSData.h"
#include "foundation/NSUnarchiver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's one log line per damaged input is noise here.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size > UINT32_MAX) return 0;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
    Ref<NSData> data = NSData::dataWithBytes_length(bytes, static_cast<uint32_t>(size));
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(data);
    if (!root) return 0;
    // Whatever the reader takes, the writer writes, and the reader takes
    // that. From then on the bytes are stable (the first pass may still
    // differ: repeated keys shrink a table, and key order follows the
    // number of buckets).
    Ref<NSMutableData> written = NSArchiver::archivedDataWithRootObject(root);
    if (!written) abort();
    Ref<NSMutableData> second =
        NSArchiver::archivedDataWithRootObject(NSUnarchiver::unarchiveObjectWithData(written));
    if (!second) abort();
    Ref<NSMutableData> third =
        NSArchiver::archivedDataWithRootObject(NSUnarchiver::unarchiveObjectWithData(second));
    if (!third || third->view() != second->view()) abort();
    return 0;
}
