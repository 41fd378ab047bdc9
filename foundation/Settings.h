// Settings: the keys, ports and limits an installation may change, read once
// from the environment (QEL_FILE_KEY, QEL_RELAY_KEY, QEL_RELAY_PORT,
// QEL_DATA_PORT, QEL_DATA_ADDRESS, QEL_MAX_MESSAGE, QEL_IO_TIMEOUT,
// QEL_LOAD_THREADS). Safe on any thread.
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
    static int ioTimeoutSeconds();     // 30: read and write timeout of server connections
    // Threads beside the loading one that decode a large load of records:
    // by default one fewer than the machine has cores, at most 7; 0 keeps
    // loads on the loading thread.
    static unsigned loadThreads();
    // The IPv4 address the client's data server listens on (default
    // "127.0.0.1": this machine only).
    static NSString* dataAddress();
};
