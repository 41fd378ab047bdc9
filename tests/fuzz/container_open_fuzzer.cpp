// Opens a container from arbitrary index, data and journal files, reads
// every object it lists, stores and removes one: none of it may crash, hang
// or exhaust memory, whatever the files hold.
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"
#include "store/LXJournal.h"
#include "store/LXManagedObject.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string folder;

void writeFile(const std::string& path, const uint8_t* bytes, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// Takes a piece announced by a 16-bit length from the front of the input.
void take(const uint8_t** bytes, size_t* size, const uint8_t** piece, size_t* length) {
    size_t n = *size >= 2 ? ((*bytes)[0] | (*bytes)[1] << 8) : 0;
    size_t skip = *size >= 2 ? 2 : *size;
    *bytes += skip;
    *size -= skip;
    *length = n < *size ? n : *size;
    *piece = *bytes;
    *bytes += *length;
    *size -= *length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/qel-container-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    folder = pattern;
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string name = folder + "/c";
    const uint8_t *index, *journal;
    size_t indexLength, journalLength;
    take(&bytes, &size, &index, &indexLength);
    take(&bytes, &size, &journal, &journalLength);
    writeFile(name + ".qci", index, indexLength);
    // The journal's records follow a first record naming this index, so
    // that they are applied rather than set aside.
    LXJournal::Change base;
    base.kind = LXJournal::Change::Base;
    base.position = LXJournal::crc32(index, indexLength);
    std::vector<uint8_t> records = LXJournal::encode(base);
    records.insert(records.end(), journal, journal + journalLength);
    writeFile(name + ".qcj", records.data(), records.size());
    writeFile(name + ".qcd", bytes, size); // the rest

    Ref<LXContainer> c = LXContainer::containerWithName(NSString::stringWithStdString(name));
    if (!c) return 0;
    Ref<NSMutableArray> ids = c->allIds();
    for (NSObject* id : *ids)
        if (auto* text = as<NSString>(id)) c->objectWithId(text->intValue());
    c->query(NSMutableDictionary::classObject());
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(NSString::stringWithUTF8String("fuzz"), "payload");
    if (c->store_type(m, NSString::stringWithUTF8String("T")) > 0) c->remove(m);
    c->freeBlocks();
    return 0;
}
