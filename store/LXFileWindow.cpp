#include "store/LXFileWindow.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

const uint8_t* LXFileWindow::bytesAt(int64_t position, int64_t length) {
    if (position < 0 || length < 0 || fd_ < 0 || position + length > size_) return nullptr;
    static const uint8_t kNothing = 0;
    if (length == 0) return &kNothing;
    if (position >= start_ && position + length <= start_ + static_cast<int64_t>(filled_))
        return buffer_.get() + (position - start_);
    // Refill from position: the range itself, and as much after it as the
    // window holds and the file has.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(std::max<int64_t>(length, kWindow), size_ - position));
    if (capacity_ < want) {
        buffer_.reset(new uint8_t[want]);
        capacity_ = want;
    }
    start_ = position;
    filled_ = 0;
    while (filled_ < want) {
        ssize_t r = ::pread(fd_, buffer_.get() + filled_, want - filled_,
                            position + static_cast<int64_t>(filled_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        filled_ += static_cast<size_t>(r);
    }
    if (filled_ < static_cast<size_t>(length)) return nullptr;
    return buffer_.get();
}
