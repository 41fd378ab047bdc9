// Settings: the keys, ports and limits an installation may change, read once
// from the environment (QEL_FILE_KEY, QEL_RELAY_KEY, QEL_RELAY_PORT,
// QEL_DATA_PORT, QEL_DATA_ADDRESS, QEL_MAX_MESSAGE, QEL_IO_TIMEOUT, QEL_LOAD_THREADS, and the
// relay's bounds QEL_RELAY_MAX_DELTA, QEL_RELAY_USER_BYTES,
// QEL_RELAY_USER_DELTAS, QEL_RELAY_TOTAL_BYTES, QEL_RELAY_TOTAL_DELTAS,
// QEL_RELAY_CONNECTIONS, QEL_RELAY_LEGACY_PORT, QEL_RELAY_CERTIFICATE,
// QEL_RELAY_PRIVATE_KEY, QEL_RELAY_AUTHORITIES, QEL_RELAY_REVOKED, and
// QEL_CERTIFICATE_DAYS). A value that is no
// number or out of its range gives the default. Safe on any thread.
#pragma once

#include <cstdint>

class NSString;

class Settings {
public:
    // The data cipher's key for files (default "TRBk9d").
    static NSString* fileKey();
    // The cipher key between transceiver and relay (default "Wq7mXn4").
    static NSString* relayKey();
    static uint16_t relayPort();       // 8888
    static uint16_t dataPort();        // 8765
    static uint32_t maxMessageBytes(); // 64 MiB: the longest length a socket accepts
    // 30: the time each whole unit (a length, a string, a data block) of a
    // connection may take to arrive or leave, beside its bytes' allowance.
    static int ioTimeoutSeconds();
    // The relay's bounds. The largest delta archive it stores (4 MiB, and
    // never above maxMessageBytes()); the bytes and the deltas that may wait
    // for one addressee (64 MiB, 50,000) and for all together (1 GiB,
    // 1,000,000); the connections it serves at once (256; more wait in the
    // system's queue).
    static uint32_t relayMaxDeltaBytes();
    static uint64_t relayUserBytes();
    static uint32_t relayUserDeltas();
    static uint64_t relayTotalBytes();
    static uint32_t relayTotalDeltas();
    static uint32_t relayConnections();
    // Threads beside the loading one that decode a large load of records:
    // by default one fewer than the machine has cores, at most 7; 0 keeps
    // loads on the loading thread.
    static unsigned loadThreads();
    // The port the relay serves the written, unauthenticated protocol on
    // beside the secure one; 0 (the default): it does not.
    static uint16_t relayLegacyPort();
    // The relay's own files when the settings name others than the ones
    // in its working directory: its certificate, its private key, and its
    // pools' authorities (a folder of PEM files, or one file); nothing
    // when not set.
    static NSString* relayCertificatePath();
    static NSString* relayPrivateKeyPath();
    static NSString* relayAuthoritiesPath();
    static NSString* relayRevokedPath();
    // Days a certificate of the pool is issued for (730).
    static int certificateDays();
    // The IPv4 address the client's data server listens on (default
    // "127.0.0.1": this machine only).
    static NSString* dataAddress();
};
