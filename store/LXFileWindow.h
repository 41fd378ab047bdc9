// LXFileWindow: reads a file's byte ranges in ascending order through one
// buffer, a window of about kWindow bytes refilled with one positioned read
// when a range leaves it. Loading every entry of a data file this way keeps
// only the window in memory, where mapping the whole file would count all
// of it. The file descriptor is borrowed. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class LXFileWindow {
public:
    // Small enough to come from the warm heap, large enough that a load
    // takes few reads.
    static constexpr size_t kWindow = 64 << 10;

    // fd: the open file (or -1: every range is missing); size: how far it is
    // known to reach.
    LXFileWindow(int fd, int64_t size) : fd_(fd), size_(size) {}

    // The length bytes at position, valid until the next call; null when the
    // file does not hold all of them (a read error counts as not held).
    // Ranges may come in any order; ascending ones read each byte once.
    const uint8_t* bytesAt(int64_t position, int64_t length);

private:
    int fd_;
    int64_t size_;
    std::unique_ptr<uint8_t[]> buffer_; // not cleared: every byte used is read
    size_t capacity_ = 0;
    int64_t start_ = 0; // file position of buffer_[0]
    size_t filled_ = 0; // bytes of buffer_ read from the file
};
