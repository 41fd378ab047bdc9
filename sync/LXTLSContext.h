// LXTLSContext: the settings every TLS connection of one side shares:
// TLS 1.3 only, both sides authenticated by certificates of a pool's
// authority. A server context (the relay) holds the relay's certificate and
// key (one pair for each pool it serves whose authority issued it another
// one: a client names its pool's authority in its hello, and the relay shows
// the certificate that authority issued, else the first) and the
// authorities of the pools it serves, and asks every client for a user's
// certificate of one of them. A client context holds the user's
// certificate and key, the pool's authority, and the host the relay's
// certificate must name (its DNS name or IPv4 address); it keeps the last
// session the relay offered, so the next connection resumes it instead of
// a full handshake.
//
// A value: copies share one OpenSSL context and one session memory. Any
// thread; the session memory is locked.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"
#include "sync/LXPrivateKey.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

class LXTLSContext {
public:
    // How long a relay honours a session for resumption, seconds.
    static constexpr long kSessionSeconds = 3600;

    LXTLSContext() = default;

    // A certificate with its private key.
    struct Identity {
        LXCertificate certificate;
        LXPrivateKey key;
    };

    [[nodiscard]] static Status server(const LXCertificate& certificate, const LXPrivateKey& key,
                                       const std::vector<LXCertificate>& authorities,
                                       LXTLSContext* out);
    // The relay with a certificate of each of several pools' authorities;
    // the first is shown to a client that names none of them.
    [[nodiscard]] static Status server(const std::vector<Identity>& identities,
                                       const std::vector<LXCertificate>& authorities,
                                       LXTLSContext* out);
    [[nodiscard]] static Status client(const LXCertificate& certificate, const LXPrivateKey& key,
                                       const std::vector<LXCertificate>& authorities,
                                       const std::string& host, LXTLSContext* out);

    bool isNull() const { return !state_; }
    bool isServer() const;
    // The host a client expects; empty for a server.
    const std::string& host() const;
    // This side's own (first) certificate, and the authorities it trusts.
    const LXCertificate& certificate() const;
    const std::vector<LXCertificate>& authorities() const;

    SSL_CTX* handle() const;
    // A client's remembered session for the next connection (one reference
    // for the caller, which gives it to SSL_set_session); null when none.
    // Taken once: a TLS 1.3 ticket is for one use.
    SSL_SESSION* takeSession() const;

    // What the copies share (defined where OpenSSL's callbacks reach it).
    struct State;

private:
    std::shared_ptr<State> state_;
};
