// LXRelayLimits: the bounds one relay serves within, so that nobody who
// reaches its port can exhaust its disk, memory or time: the largest delta
// it stores, what may wait per addressee and in total, how many connections
// it serves at once and how long each unit of a connection may take.
//
// A plain value: taken from the settings (fromSettings) or set by tests;
// copied into the relay before it serves.
#pragma once

#include <cstdint>

struct LXRelayLimits {
    // The longest delta archive stored, bytes.
    uint32_t maxDeltaBytes = 0;
    // What may wait for one addressee, and for all addressees together.
    uint64_t userBytes = 0;
    uint32_t userDeltas = 0;
    uint64_t totalBytes = 0;
    uint32_t totalDeltas = 0;
    // Connections served at once; further ones wait in the system's queue.
    uint32_t connections = 0;
    // The time each whole unit may take to arrive or leave, beside the
    // allowance for its bytes (LXSocket::unitAllowanceMilliseconds).
    int64_t unitMilliseconds = 0;

    // The installation's settings (Settings::relay*, ioTimeoutSeconds).
    static LXRelayLimits fromSettings();
};
