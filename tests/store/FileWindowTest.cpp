#include "StoreTestSupport.h"

#include "store/LXFileWindow.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace storetest;

namespace {

// A file whose byte at position p is p * 7 mod 251, so any range read shows
// where it came from.
class FileWindow : public ::testing::Test {
protected:
    static constexpr int64_t kSize = 3 * LXFileWindow::kWindow + 12345;
    TempDir dir;
    int fd = -1;

    void SetUp() override {
        std::vector<uint8_t> bytes(kSize);
        for (int64_t p = 0; p < kSize; ++p)
            bytes[p] = static_cast<uint8_t>(p * 7 % 251);
        writeFile(dir / "data", bytes);
        fd = ::open((dir / "data").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    static bool holds(const uint8_t* bytes, int64_t position, int64_t length) {
        for (int64_t i = 0; i < length; ++i)
            if (bytes[i] != static_cast<uint8_t>((position + i) * 7 % 251)) return false;
        return true;
    }
};

TEST_F(FileWindow, GivesEveryRangeItsOwnBytesInAnyOrderAndNothingPastTheEnd) {
    LXFileWindow window(fd, kSize);
    struct Case {
        int64_t position, length;
        bool held;
    };
    const int64_t w = LXFileWindow::kWindow;
    const Case cases[] = {
        {0, 100, true},         // the first read fills the window
        {100, 1500, true},      // inside it
        {w - 10, 40, true},     // across the window's end: read again from there
        {w + 5, 2 * w, true},   // larger than a window
        {17, 3, true},          // going back
        {kSize - 8, 8, true},   // the very end
        {kSize - 8, 9, false},  // one byte past it
        {kSize + 10, 1, false}, // beyond
        {-1, 4, false},         // before the start
        {50, 0, true},          // nothing at all
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = window.bytesAt(c.position, c.length);
        EXPECT_EQ(bytes != nullptr, c.held) << c.position << "+" << c.length;
        if (bytes) {
            EXPECT_TRUE(holds(bytes, c.position, c.length)) << c.position;
        }
    }
    // Known size beyond what the file holds: the missing bytes are not made up.
    LXFileWindow longer(fd, kSize + 100);
    EXPECT_FALSE(longer.bytesAt(kSize - 10, 20));
    EXPECT_FALSE(LXFileWindow(-1, kSize).bytesAt(0, 1));
}

} // namespace
