// NSFileHandle: one sequential binary file stream, opened for reading or
// for writing (created or emptied). When opening fails the handle holds no
// stream: reads give empty data and writes fail. Destroying the handle
// closes a stream still open. One thread at a time.
#pragma once

#include "foundation/NSObject.h"

#include <cstdio>

class NSData;
class NSString;

class NSFileHandle : public NSObject {
    QEL_CLASS(NSFileHandle, NSObject)
public:
    NSFileHandle() = default;
    ~NSFileHandle() override;

    static Ref<NSFileHandle> fileHandleForReadingAtPath(NSString* path);
    static Ref<NSFileHandle> fileHandleForWritingAtPath(NSString* path);
    Ref<NSFileHandle> initForReadingAtPath(NSString* path);
    Ref<NSFileHandle> initForWritingAtPath(NSString* path);

    bool isOpen() const { return file_ != nullptr; }
    // Writes the bytes at the current position; true when all were written.
    bool writeData(NSData* data);
    // From the current position to the end of the file.
    Ref<NSData> readDataToEndOfFile();
    // Up to length bytes from the current position.
    Ref<NSData> readDataOfLength(uint32_t length);
    // Closes the stream; true when everything written reached the file.
    bool closeFile();

private:
    Ref<NSFileHandle> open(NSString* path, const char* mode);

    FILE* file_ = nullptr;
};
