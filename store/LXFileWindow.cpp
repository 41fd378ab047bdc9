#include "store/LXFileWindow.h"

#include "foundation/FileIO.h"

#include <algorithm>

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
    filled_ = FileIO::readAt(fd_, buffer_.get(), want, position);
    if (filled_ < static_cast<size_t>(length)) return nullptr;
    return buffer_.get();
}
