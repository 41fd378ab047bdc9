/*
 * Carries transfers on raw descriptors through short counts and EINTR, so that writers get plain
 * success or failure and readAt gets a byte count. readFile sizes its buffer from fstat and lets
 * readAll collect whatever is left. createTemporary and syncDirectoryOf are the two ends of an
 * atomic replace: the caller writes and renames in between. No state is kept between calls.
 */
#include "foundation/FileIO.h"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool FileIO::writeAll(int fd, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t w = ::write(fd, p, length);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part: when 4 of 10 bytes go out, the next round starts 4 bytes on
        // with 6 left.
        p += w;
        length -= static_cast<size_t>(w);
    }
    return true;
}

bool FileIO::writeAllAt(int fd, const void* bytes, size_t length, int64_t position) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t w = ::pwrite(fd, p, length, static_cast<off_t>(position));
        if (w < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure here, so the loop cannot spin on it.
        if (w <= 0) return false;
        p += w;
        position += w;
        length -= static_cast<size_t>(w);
    }
    return true;
}

size_t FileIO::readAt(int fd, void* bytes, size_t length, int64_t position) {
    auto* p = static_cast<uint8_t*>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t r = ::pread(fd, p + done, length - done, static_cast<off_t>(position + done));
        if (r < 0 && errno == EINTR) continue;
        // End of file (0) and an error (-1) both stop here, so a caller needing the full range
        // compares the result with length.
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

bool FileIO::readAll(FILE* file, std::vector<uint8_t>& out) {
    constexpr size_t kPiece = 65536;
    for (;;) {
        size_t at = out.size();
        // Room for a whole piece is added behind what out already holds, then cut to what arrived.
        // A 70000-byte stream takes 65536, then 4464, and the short piece ends the loop.
        out.resize(at + kPiece);
        size_t n = fread(out.data() + at, 1, kPiece, file);
        out.resize(at + n);
        if (n < kPiece) break;
    }
    return !ferror(file);
}

bool FileIO::readFile(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    // A regular file is read into room for its size at once (an index of
    // megabytes would otherwise be copied again at every piece); whatever
    // it grew by meanwhile follows as a stream.
    struct stat st;
    bool ok = true;
    if (::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t n = fread(out.data(), 1, out.size(), file);
        out.resize(n);
        ok = !ferror(file);
    }
    // This also serves pipes and files that report size 0, which skip the sized read above.
    if (ok) ok = readAll(file, out);
    // fclose may change errno, and callers read it for the cause of a failed read.
    int saved = errno;
    fclose(file);
    errno = saved;
    return ok;
}

int FileIO::createTemporary(const std::string& target, std::string* temporary, int mode) {
    *temporary = target + ".tmp";
    // unlink removes a link itself, never what it points to; a folder in
    // the way stays and the creation below fails.
    if (::unlink(temporary->c_str()) != 0 && errno != ENOENT && errno != EISDIR) return -1;
    return ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

void FileIO::syncDirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
