// LXRelayFiles: where the relay finds what it serves the secure protocol
// with, in its working directory unless the settings name other paths:
//   "relay-certificate.pem"  its certificate (issued by a pool's authority
//                            for the host the clients connect to)
//   "relay-key.pem"          its private key (readable by its owner only)
//   "authorities/"           the certificates of the authorities of the
//                            pools it serves, one or more "*.pem" files
//   "revoked.txt"            (optional) the users and certificates it no
//                            longer accepts (LXRevocationList), read again
//                            when it changes
// A relay that serves a further pool whose authority issued it another
// certificate keeps that pair beside the first as
// "relay-certificate-NAME.pem" and "relay-key-NAME.pem".
// Settings: QEL_RELAY_CERTIFICATE, QEL_RELAY_PRIVATE_KEY,
// QEL_RELAY_AUTHORITIES (a folder or one PEM file) and QEL_RELAY_REVOKED.
//
// Stateless; any thread.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"
#include "sync/LXRevocationList.h"
#include "sync/LXTLSContext.h"

#include <string>
#include <vector>

class LXRelayFiles {
public:
    static constexpr const char* kCertificate = "relay-certificate.pem";
    static constexpr const char* kPrivateKey = "relay-key.pem";
    static constexpr const char* kAuthorities = "authorities";
    static constexpr const char* kRevoked = "revoked.txt";

    // The paths used: the settings', else the names above.
    static std::string certificatePath();
    static std::string privateKeyPath();
    static std::string authoritiesPath();
    static std::string revokedPath();

    // Whether the relay is meant to serve the secure protocol: its
    // certificate is there, or a setting names one.
    static bool configured();
    // The server context of those files; the cause, naming the file, when
    // one is missing, unreadable, readable by others (the key) or not what
    // it should be.
    [[nodiscard]] static Status load(LXTLSContext* out);
    [[nodiscard]] static Status loadFrom(const std::string& certificate,
                                         const std::string& privateKey,
                                         const std::string& authorities, LXTLSContext* out);
    // The revocation list of the file; an empty one when there is no file.
    [[nodiscard]] static Status loadRevoked(const std::string& path, LXRevocationList* out);
    // The authority certificates of a folder of PEM files or of one file.
    [[nodiscard]] static Status loadAuthorities(const std::string& path,
                                                std::vector<LXCertificate>* out);
};
