// LXPoolAuthority: the certificate authority of one organisation's pool.
// Made once by the administrator's installation (a self-signed certificate,
// CA:TRUE, keyCertSign, for the pool's name) or read back from its PEM
// certificate and key; issues the users' certificates (their unique id in
// a "qel:user:" URI, for TLS client authentication and signing) and the
// relay's (its host name or IPv4 address, for TLS serving). Serial numbers
// are random; a certificate is valid from a few minutes before it was made
// (clocks differ) for the days asked.
//
// Owns its certificate and private key (the key never leaves the
// administrator's installation). A value; any thread may read it.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"
#include "sync/LXPrivateKey.h"

#include <cstdint>
#include <string>
#include <string_view>

class LXPoolAuthority {
public:
    // The longest validity issued, days.
    static constexpr int kMaxDays = 36500;

    LXPoolAuthority() = default;

    // A new authority with a fresh key for the pool's name, valid for days.
    [[nodiscard]] static Status create(const std::string& poolName, int days, LXPoolAuthority* out);
    // The authority of its PEM certificate and private key; fails when the
    // certificate is no authority or the key is not its own.
    [[nodiscard]] static Status fromPEM(std::string_view certificatePEM, std::string_view keyPEM,
                                        LXPoolAuthority* out);

    bool isNull() const { return certificate_.isNull(); }
    const LXCertificate& certificate() const { return certificate_; }
    const LXPrivateKey& key() const { return key_; }
    // The pool's name it was made for.
    std::string poolName() const { return certificate_.commonName(); }

    // A user's certificate for the public half of publicKey, naming the
    // unique id (1 to 256 bytes of text without control characters). Valid
    // from "from" (seconds since 1970; 0: a few minutes ago) for the days.
    [[nodiscard]] Status issueUserCertificate(const std::string& uniqueId,
                                              const LXPrivateKey& publicKey, int days,
                                              LXCertificate* out, int64_t from = 0) const;
    // A relay's certificate for the host: a DNS name, or an IPv4 address in
    // dotted form.
    [[nodiscard]] Status issueRelayCertificate(const std::string& host,
                                               const LXPrivateKey& publicKey, int days,
                                               LXCertificate* out, int64_t from = 0) const;

private:
    LXCertificate certificate_;
    LXPrivateKey key_;
};
