// FileIO: the few POSIX file steps that several classes share: writing a
// whole buffer to a descriptor, reading a range at a position, reading a
// stream to its end, making the temporary of an atomic replace, and syncing
// the folder that holds a path (so a rename in it survives a crash).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class FileIO {
public:
    // Writes every byte, retrying interrupted writes; false on an error.
    static bool writeAll(int fd, const void* bytes, size_t length);
    // The same at a position (pwrite), leaving the file offset alone.
    static bool writeAllAt(int fd, const void* bytes, size_t length, int64_t position);
    // Reads up to length bytes at a position (pread), retrying interrupted
    // reads; the bytes read, fewer at the end of the file or on an error.
    static size_t readAt(int fd, void* bytes, size_t length, int64_t position);
    // Appends the rest of the stream to out; false when reading failed.
    static bool readAll(FILE* file, std::vector<uint8_t>& out);
    // The whole file into out. False, with errno set, when it cannot be
    // opened or read completely, so callers can tell "unreadable" from
    // "empty".
    static bool readFile(const std::string& path, std::vector<uint8_t>& out);
    // Creates target + ".tmp", the temporary of an atomic replace of
    // target, for writing: whatever that name holds (left by a crash, or a
    // link planted there) is removed first, and the file is made new
    // (O_EXCL) without following a link (O_NOFOLLOW), so the bytes can only
    // land in a file of ours beside the target. The descriptor, or -1 with
    // errno set.
    static int createTemporary(const std::string& target, std::string* temporary, int mode);
    // fsync of the directory holding path; best effort.
    static void syncDirectoryOf(const std::string& path);
};
