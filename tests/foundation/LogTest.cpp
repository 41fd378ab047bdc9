// The log's levels: a line is written only up to the threshold, and the
// QEL_LOG words name the levels.
#include "foundation/Functions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

class LogTest : public ::testing::Test {
protected:
    // The threshold outlives each test, so it is put back to info for whatever runs next.
    void TearDown() override { SetLogThreshold(LogLevel::info); }

    // What one line of each level writes at threshold.
    static std::string linesAt(LogLevel threshold) {
        // Stays set after the return, and the LogWants check in the next test relies on that.
        SetLogThreshold(threshold);
        testing::internal::CaptureStdout();
        LogError("e %d", 1);
        LogWarning("w %d", 2);
        LogMessage("i %d", 3);
        LogDebug("d %d", 4);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(LogTest, LinesUpToTheThresholdAreWritten) {
    struct {
        LogLevel threshold;
        const char* written;
    } cases[] = {{LogLevel::error, "e 1\n"},
                 {LogLevel::warning, "e 1\nw 2\n"},
                 {LogLevel::info, "e 1\nw 2\ni 3\n"},
                 {LogLevel::debug, "e 1\nw 2\ni 3\nd 4\n"}};
    // The threshold itself is included: at warning, both error and warning lines appear, and
    // LogWants agrees.
    for (const auto& c : cases) {
        EXPECT_EQ(linesAt(c.threshold), c.written);
        EXPECT_TRUE(LogWants(c.threshold));
    }
    SetLogThreshold(LogLevel::warning);
    EXPECT_FALSE(LogWants(LogLevel::info));
}

TEST_F(LogTest, ADroppedLineLeavesErrnoAlone) {
    SetLogThreshold(LogLevel::error);
    // A caller may log between a failed call and its look at errno, so a line that is dropped must
    // not change it.
    errno = ENOSPC;
    LogDebug("nothing");
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(LogTest, SettingWordsNameTheLevels) {
    struct {
        const char* text;
        bool known;
        LogLevel level;
    } cases[] = {{"error", true, LogLevel::error},  {"warning", true, LogLevel::warning},
                 {"info", true, LogLevel::info},    {"debug", true, LogLevel::debug},
                 {"DEBUG", false, LogLevel::info},  {"", false, LogLevel::info},
                 {"verbose", false, LogLevel::info}};
    // Words match in lower case only. An unknown one returns false and leaves the level at its
    // preset info.
    for (const auto& c : cases) {
        LogLevel level = LogLevel::info;
        EXPECT_EQ(LogLevelFromText(c.text, &level), c.known) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
    // Starts at warning, so that a fallback to info would be noticed.
    LogLevel untouched = LogLevel::warning;
    EXPECT_FALSE(LogLevelFromText(nullptr, &untouched));
    EXPECT_EQ(untouched, LogLevel::warning);
}

} // namespace
