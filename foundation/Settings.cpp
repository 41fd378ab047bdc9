/*
 * Turns environment variables into typed settings with defaults. Each accessor reads its variable
 * on the first call and keeps the result in a function-local static, whose initialisation the
 * language makes thread-safe; later changes to the environment go unseen. Numbers pass through one
 * range check, while texts and paths become string objects that the statics hold for the rest of
 * the process, so callers get a pointer they do not own.
 */
#include "foundation/Settings.h"

#include "foundation/NSConstantString.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {
NSString* textSetting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    // An empty variable counts as unset. The new object's first reference stays with the caller's
    // static and is never released.
    return new NSConstantString(v && *v ? v : fallback);
}
// The fallback itself is not checked against min and max, so a default may lie outside the range.
long numberSetting(const char* name, long fallback, long min, long max) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // The whole text must be used up: "8080" passes, "8080x" gives the fallback. On overflow
    // strtol returns the limit of long, which the range check then refuses.
    return (*end == 0 && n >= min && n <= max) ? n : fallback;
}
} // namespace

NSString* Settings::fileKey() {
    static NSString* const key = textSetting("QEL_FILE_KEY", "TRBk9d");
    return key;
}

NSString* Settings::relayKey() {
    static NSString* const key = textSetting("QEL_RELAY_KEY", "Wq7mXn4");
    return key;
}

uint16_t Settings::relayPort() {
    static const uint16_t port =
        static_cast<uint16_t>(numberSetting("QEL_RELAY_PORT", 8888, 1, 65535));
    return port;
}

uint16_t Settings::dataPort() {
    static const uint16_t port =
        static_cast<uint16_t>(numberSetting("QEL_DATA_PORT", 8765, 1, 65535));
    return port;
}

uint32_t Settings::maxMessageBytes() {
    static const uint32_t limit =
        static_cast<uint32_t>(numberSetting("QEL_MAX_MESSAGE", 64L << 20, 1024, 0x7FFFFFFFL));
    return limit;
}

int Settings::ioTimeoutSeconds() {
    static const int seconds = static_cast<int>(numberSetting("QEL_IO_TIMEOUT", 30, 1, 3600));
    return seconds;
}

uint32_t Settings::relayMaxDeltaBytes() {
    // The smaller limit wins: with QEL_MAX_MESSAGE at 1048576 and the delta setting unset, this
    // gives 1048576, not 4 MiB.
    static const uint32_t limit = std::min(
        maxMessageBytes(),
        static_cast<uint32_t>(numberSetting("QEL_RELAY_MAX_DELTA", 4L << 20, 1024, 0x7FFFFFFFL)));
    return limit;
}

uint64_t Settings::relayUserBytes() {
    static const uint64_t limit =
        static_cast<uint64_t>(numberSetting("QEL_RELAY_USER_BYTES", 64L << 20, 1024, 1L << 50));
    return limit;
}

uint32_t Settings::relayUserDeltas() {
    static const uint32_t limit =
        static_cast<uint32_t>(numberSetting("QEL_RELAY_USER_DELTAS", 50000, 1, 0x7FFFFFFFL));
    return limit;
}

uint64_t Settings::relayTotalBytes() {
    static const uint64_t limit =
        static_cast<uint64_t>(numberSetting("QEL_RELAY_TOTAL_BYTES", 1L << 30, 1024, 1L << 50));
    return limit;
}

uint32_t Settings::relayTotalDeltas() {
    static const uint32_t limit =
        static_cast<uint32_t>(numberSetting("QEL_RELAY_TOTAL_DELTAS", 1000000, 1, 0x7FFFFFFFL));
    return limit;
}

uint32_t Settings::relayConnections() {
    static const uint32_t limit =
        static_cast<uint32_t>(numberSetting("QEL_RELAY_CONNECTIONS", 256, 1, 65536));
    return limit;
}

unsigned Settings::loadThreads() {
    static const unsigned threads = [] {
        // hardware_concurrency may return 0 when the count is unknown; raising it to 1 keeps the
        // unsigned cores - 1 from wrapping.
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // 4 cores give 3, 16 give 7, 1 gives 0. The cap of 7 binds only this default; the variable
        // may ask for up to 64.
        long fallback = std::min(7u, cores - 1);
        return static_cast<unsigned>(numberSetting("QEL_LOAD_THREADS", fallback, 0, 64));
    }();
    return threads;
}

NSString* Settings::dataAddress() {
    static NSString* const address = textSetting("QEL_DATA_ADDRESS", "127.0.0.1");
    return address;
}

int Settings::certificateDays() {
    static const int days = static_cast<int>(numberSetting("QEL_CERTIFICATE_DAYS", 730, 1, 36500));
    return days;
}

uint16_t Settings::relayLegacyPort() {
    // The default 0 lies below the minimum 1, so an explicit "0" is refused and still ends as 0.
    static const uint16_t port =
        static_cast<uint16_t>(numberSetting("QEL_RELAY_LEGACY_PORT", 0, 1, 65535));
    return port;
}

namespace {
// Unlike textSetting there is no default: unset or empty gives null, which callers must check for.
NSString* pathSetting(const char* name) {
    const char* v = getenv(name);
    return v && *v ? new NSConstantString(v) : nullptr;
}
} // namespace

NSString* Settings::relayCertificatePath() {
    // A null result is kept as well, so the variable is not looked up again.
    static NSString* const path = pathSetting("QEL_RELAY_CERTIFICATE");
    return path;
}

NSString* Settings::relayPrivateKeyPath() {
    static NSString* const path = pathSetting("QEL_RELAY_PRIVATE_KEY");
    return path;
}

NSString* Settings::relayAuthoritiesPath() {
    static NSString* const path = pathSetting("QEL_RELAY_AUTHORITIES");
    return path;
}

NSString* Settings::relayRevokedPath() {
    static NSString* const path = pathSetting("QEL_RELAY_REVOKED");
    return path;
}
