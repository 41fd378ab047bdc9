/*
 * Wraps a C stream whose presence in file_ is the whole state: open sets it, closeFile clears it,
 * and reads and writes check it first. Both initialisers go through open and differ only in the
 * mode.
 */
#include "foundation/NSFileHandle.h"

#include "foundation/FileIO.h"

#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSFileHandle)

NSFileHandle::~NSFileHandle() {
    // The result is dropped here, so a caller who must know that the data arrived calls closeFile
    // itself.
    closeFile();
}

Ref<NSFileHandle> NSFileHandle::fileHandleForReadingAtPath(NSString* path) {
    return alloc()->initForReadingAtPath(path);
}

Ref<NSFileHandle> NSFileHandle::fileHandleForWritingAtPath(NSString* path) {
    return alloc()->initForWritingAtPath(path);
}

Ref<NSFileHandle> NSFileHandle::initForReadingAtPath(NSString* path) {
    return open(path, "rb");
}

Ref<NSFileHandle> NSFileHandle::initForWritingAtPath(NSString* path) {
    return open(path, "wb");
}

Ref<NSFileHandle> NSFileHandle::open(NSString* path, const char* mode) {
    // Initialising a handle again would otherwise leak the earlier stream.
    closeFile();
    if (path) file_ = fopen(path->UTF8String(), mode);
    return Ref<NSFileHandle>(this);
}

bool NSFileHandle::writeData(NSData* data) {
    if (!file_) return false;
    if (!data || data->length() == 0) return true;
    return fwrite(data->bytes(), 1, data->length(), file_) == data->length();
}

Ref<NSData> NSFileHandle::readDataToEndOfFile() {
    Ref<NSMutableData> data = NSMutableData::data();
    if (!file_) return data;
    FileIO::readAll(file_, data->storage());
    return data;
}

Ref<NSData> NSFileHandle::readDataOfLength(uint32_t length) {
    Ref<NSMutableData> data = NSMutableData::data();
    if (!file_ || length == 0) return data;
    std::vector<uint8_t>& bytes = data->storage();
    // Grown in pieces: a huge length must not allocate before the bytes exist.
    constexpr size_t kPiece = 65536;
    while (bytes.size() < length) {
        size_t at = bytes.size();
        // For a length of 100000 the first round asks for 65536 bytes and the second for 34464.
        size_t want = std::min<size_t>(kPiece, length - at);
        bytes.resize(at + want);
        size_t n = fread(bytes.data() + at, 1, want, file_);
        // Cuts the piece to what arrived: a 10-byte file leaves 10 bytes, and the short read ends
        // the loop.
        bytes.resize(at + n);
        if (n < want) break;
    }
    return data;
}

bool NSFileHandle::closeFile() {
    if (!file_) return false;
    // fclose flushes buffered bytes, so a full disk may show only here, after writeData returned
    // true.
    bool ok = fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}
