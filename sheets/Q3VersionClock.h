// Q3VersionClock: the hybrid logical clock that gives every local edit of a
// field its version. A version is the text "%015lld.%06d@%s": milliseconds
// since 1970, a logical counter and the writer's unique id, in fixed widths
// so that plain byte order of the texts is the order of the versions ("" is
// below every version). A new version is above the clock's last one, above
// every version the clock has been shown (incoming ones advance it) and
// above the floor the caller gives (the field's current version).
//
// One clock per process (shared()); any thread, under its own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class Q3VersionClock {
public:
    // The longest writer id a version may carry; longer texts are no
    // versions.
    static constexpr size_t kMaxWriterLength = 200;

    static Q3VersionClock& shared();

    // A new version for the writer, above floor (a version or "").
    std::string tick(std::string_view writer, std::string_view floor = {});
    // Advances the clock past the version; texts that are no version, and
    // versions from beyond the year 5000, are ignored.
    void observe(std::string_view version);

    // The parts of a version: false for a text that is not one (wrong
    // widths, non-digits, an empty or overlong writer).
    static bool parse(std::string_view version, int64_t* milliseconds, int32_t* counter,
                      std::string_view* writer);
    static bool isVersion(std::string_view version) {
        return parse(version, nullptr, nullptr, nullptr);
    }
    // The writer of a version, or "" for a text that is not one.
    static std::string_view writerOf(std::string_view version);
    // The milliseconds of a version, or 0.
    static int64_t millisecondsOf(std::string_view version);
    static std::string format(int64_t milliseconds, int32_t counter, std::string_view writer);

    // Replaces the physical clock (tests); nullptr restores it.
    void setPhysicalClock(int64_t (*now)());

private:
    int64_t physicalNow() const;

    std::mutex mutex_;
    int64_t milliseconds_ = 0;
    int32_t counter_ = 0;
    int64_t (*now_)() = nullptr;
};
