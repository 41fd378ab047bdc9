/*
 * Issues versions that rise strictly within the process, even when the system time stands still or
 * steps back. The state is one pair, milliseconds and counter, guarded by the mutex. observe()
 * raises the pair to a version seen elsewhere; tick() observes its floor, steps the pair and has
 * format() write it. parse() is the strict inverse that the other readers go through.
 */
#include "sheets/Q3VersionClock.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr size_t kMillisecondsWidth = 15;
constexpr size_t kCounterWidth = 6;
// "MMMMMMMMMMMMMMM.CCCCCC@"
constexpr size_t kPrefix = kMillisecondsWidth + 1 + kCounterWidth + 1;
// The largest number that fits six digits; a seventh would shift the "@" and parse() would refuse
// the text.
constexpr int32_t kMaxCounter = 999999;
// A peer's clock far in the future (year 5138) is not followed, so the
// clock never outgrows the fixed width of its milliseconds.
constexpr int64_t kMaxObserved = 100000000000000;

bool digits(std::string_view text, int64_t* value) {
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Cannot overflow: callers pass at most 15 digits. The result is written only on success.
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

} // namespace

Q3VersionClock& Q3VersionClock::shared() {
    static Q3VersionClock clock;
    return clock;
}

bool Q3VersionClock::parse(std::string_view version, int64_t* milliseconds, int32_t* counter,
                           std::string_view* writer) {
    // The prefix is 15 + 1 + 6 + 1 = 23 bytes, so a version has 24 to 223.
    if (version.size() <= kPrefix || version.size() > kPrefix + kMaxWriterLength) return false;
    if (version[kMillisecondsWidth] != '.' || version[kPrefix - 1] != '@') return false;
    int64_t ms = 0, c = 0;
    if (!digits(version.substr(0, kMillisecondsWidth), &ms) ||
        !digits(version.substr(kMillisecondsWidth + 1, kCounterWidth), &c))
        return false;
    if (milliseconds) *milliseconds = ms;
    if (counter) *counter = static_cast<int32_t>(c);
    if (writer) *writer = version.substr(kPrefix);
    return true;
}

// The result points into the caller's text and lives no longer than that.
std::string_view Q3VersionClock::writerOf(std::string_view version) {
    std::string_view writer;
    return parse(version, nullptr, nullptr, &writer) ? writer : std::string_view();
}

int64_t Q3VersionClock::millisecondsOf(std::string_view version) {
    int64_t ms = 0;
    return parse(version, &ms, nullptr, nullptr) ? ms : 0;
}

std::string Q3VersionClock::format(int64_t milliseconds, int32_t counter, std::string_view writer) {
    char head[kPrefix + 1];
    std::snprintf(head, sizeof head, "%015lld.%06d@", static_cast<long long>(milliseconds),
                  static_cast<int>(counter));
    std::string text(head);
    text.append(writer.substr(0, kMaxWriterLength));
    return text;
}

// Reads now_ without locking; the caller holds the mutex.
int64_t Q3VersionClock::physicalNow() const {
    if (now_) return now_();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Q3VersionClock::setPhysicalClock(int64_t (*now)()) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ = now;
}

void Q3VersionClock::observe(std::string_view version) {
    int64_t ms = 0;
    int32_t c = 0;
    if (!parse(version, &ms, &c, nullptr) || ms > kMaxObserved) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (ms > milliseconds_ || (ms == milliseconds_ && c > counter_)) {
        milliseconds_ = ms;
        counter_ = c;
    }
}

std::string Q3VersionClock::tick(std::string_view writer, std::string_view floor) {
    // Before the lock, because observe() takes the same non-recursive mutex. Another thread may
    // tick in between, but the clock only rises.
    observe(floor);
    std::lock_guard<std::mutex> hold(mutex_);
    int64_t now = physicalNow();
    // From 1000 ms with counter 3, a reading of 1005 gives 1005 and 0, while a reading of 990
    // gives 1000 and 4.
    if (now > milliseconds_) {
        milliseconds_ = now;
        counter_ = 0;
    } else if (counter_ < kMaxCounter) {
        ++counter_;
    } else {
        // The counter's width is fixed: borrow the next millisecond.
        ++milliseconds_;
        counter_ = 0;
    }
    // Observing the floor first puts it at or below the clock, so the step
    // above makes the new version greater whatever the writers are.
    return format(milliseconds_, counter_, writer);
}
