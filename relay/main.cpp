// The relay server: stores the deltas clients post and hands each user those
// addressed to him. Runs in the foreground in its working directory (where
// "_relay_.qcd" / "_relay_.qci" live) and logs to standard output; SIGTERM
// and SIGINT end it once the requests under way have finished (a short
// grace), with its store's pair written whole.
//
// It serves the secure protocol when its certificate is in the working
// directory (LXRelayFiles), and the written protocol only on a port named
// for it (--legacy-port or QEL_RELAY_LEGACY_PORT); both at once share the
// store. With neither it does not start.
#include "foundation/NSAutoreleasePool.h"
#include "foundation/Settings.h"
#include "store/LXContainer.h"
#include "sync/LXRelay.h"
#include "sync/LXRelayFiles.h"
#include "sync/LXTLSContext.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::atomic<LXRelay*> running{nullptr};

void onSignal(int) {
    if (LXRelay* relay = running.load()) relay->requestStopFromSignal();
}

void usage(FILE* out) {
    fprintf(out,
            "usage: relay [--port N] [--legacy-port N] [--help]\n"
            "Stores the deltas of the clients in _relay_.qcd/_relay_.qci of the working\n"
            "directory until their addressees fetch them.\n"
            "  --port N         serve the secure protocol (mutual TLS 1.3) on port N\n"
            "                   (default %u, or QEL_RELAY_PORT)\n"
            "  --legacy-port N  serve the written protocol (no authentication, the\n"
            "                   relay key's obfuscation only) on port N as well, or alone\n"
            "                   when the relay has no certificate (QEL_RELAY_LEGACY_PORT)\n"
            "The secure protocol needs, in the working directory: %s (the relay's\n"
            "certificate, made by qel-admin relay-cert), %s (its key, mode 600) and\n"
            "%s/ (the certificates of the authorities of the pools it serves,\n"
            "*.pem); QEL_RELAY_CERTIFICATE, QEL_RELAY_PRIVATE_KEY and\n"
            "QEL_RELAY_AUTHORITIES (a folder or a file) name others. %s (optional,\n"
            "QEL_RELAY_REVOKED): unique ids of users, or serial:HEX of certificates, one\n"
            "a line, refused from the next connection on.\n"
            "Settings from the environment: QEL_RELAY_KEY (the written protocol's key\n"
            "shared with old clients), QEL_RELAY_PORT, QEL_FILE_KEY (the key of the store files),\n"
            "QEL_MAX_MESSAGE (longest accepted unit, bytes), QEL_IO_TIMEOUT (seconds a\n"
            "whole unit may take). Bounds: QEL_RELAY_MAX_DELTA (largest stored delta,\n"
            "bytes, default 4 MiB), QEL_RELAY_USER_BYTES and QEL_RELAY_USER_DELTAS (what\n"
            "may wait for one addressee, default 64 MiB and 50000), QEL_RELAY_TOTAL_BYTES\n"
            "and QEL_RELAY_TOTAL_DELTAS (in all, default 1 GiB and 1000000),\n"
            "QEL_RELAY_CONNECTIONS (served at once, default 256). QEL_LOG: how much of\n"
            "the log goes to standard output (error, warning, info or debug; default\n"
            "info).\n",
            static_cast<unsigned>(Settings::relayPort()), LXRelayFiles::kCertificate,
            LXRelayFiles::kPrivateKey, LXRelayFiles::kAuthorities, LXRelayFiles::kRevoked);
}

// The port of "--port N", or 0 for a bad number.
unsigned long parsePort(const char* text) {
    char* end = nullptr;
    unsigned long port = strtoul(text, &end, 10);
    return (*text && *end == 0 && port >= 1 && port <= 65535) ? port : 0;
}

} // namespace

int main(int argc, char** argv) {
    uint16_t port = Settings::relayPort();
    uint16_t legacyPort = Settings::relayLegacyPort();
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        bool legacy = strcmp(argv[i], "--legacy-port") == 0;
        if ((legacy || strcmp(argv[i], "--port") == 0) && i + 1 < argc) {
            unsigned long p = parsePort(argv[++i]);
            if (!p) {
                fprintf(stderr, "relay: bad port '%s' (1-65535)\n", argv[i]);
                return 2;
            }
            (legacy ? legacyPort : port) = static_cast<uint16_t>(p);
            portGiven = portGiven || !legacy;
            continue;
        }
        fprintf(stderr, "relay: unknown argument '%s'\n", argv[i]);
        usage(stderr);
        return 2;
    }

    // The secure protocol when the relay has its certificate; the written
    // one only where it is asked for.
    LXTLSContext secure;
    if (LXRelayFiles::configured()) {
        Status loaded = LXRelayFiles::load(&secure);
        LXRevocationList revoked;
        if (loaded.ok()) loaded = LXRelayFiles::loadRevoked(LXRelayFiles::revokedPath(), &revoked);
        if (!loaded.ok()) {
            fprintf(stderr, "relay: the secure protocol cannot start: %s\n",
                    loaded.message().c_str());
            return 1;
        }
    } else if (!legacyPort || portGiven) {
        fprintf(stderr,
                "relay: no %s here for the secure protocol (qel-admin relay-cert makes it);\n"
                "       --legacy-port N serves the written protocol without it\n",
                LXRelayFiles::kCertificate);
        return 1;
    }

    // The store is the relay's alone.
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<LXRelay> relay = LXRelay::relay();
    // Another relay holds this directory's store.
    std::vector<std::string> problems = LXContainer::openProblems();
    if (!problems.empty()) {
        fprintf(stderr, "relay: %s\n", problems.front().c_str());
        return 1;
    }
    running.store(relay.get());
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (!secure.isNull()) {
        relay->setSecure(secure);
        relay->setRevocationFile(LXRelayFiles::revokedPath());
        if (!relay->bindToPort(port)) return 1;
        if (legacyPort && !relay->bindLegacyPort(legacyPort)) return 1;
    } else if (!relay->bindToPort(legacyPort)) {
        return 1;
    }
    relay->serve();
    running.store(nullptr);
    // The store's pair alone holds every delta kept.
    Status closed = LXContainer::closeAll();
    if (!closed.ok()) {
        fprintf(stderr, "relay: %s\n", closed.message().c_str());
        return 1;
    }
    return 0;
}
