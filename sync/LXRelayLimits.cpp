/*
 * Copies the relay's limits out of the settings once, so later changes of the settings do not
 * reach a value already taken.
 */
#include "sync/LXRelayLimits.h"

#include "foundation/Settings.h"

LXRelayLimits LXRelayLimits::fromSettings() {
    LXRelayLimits limits;
    limits.maxDeltaBytes = Settings::relayMaxDeltaBytes();
    limits.userBytes = Settings::relayUserBytes();
    limits.userDeltas = Settings::relayUserDeltas();
    limits.totalBytes = Settings::relayTotalBytes();
    limits.totalDeltas = Settings::relayTotalDeltas();
    limits.connections = Settings::relayConnections();
    // Seconds become milliseconds, in 64 bits: 30 gives 30000.
    limits.unitMilliseconds = int64_t{Settings::ioTimeoutSeconds()} * 1000;
    return limits;
}
