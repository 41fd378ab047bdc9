// LXCredentials: what a client needs to speak the secure protocol: the
// user's certificate and private key and the pool's authority (the
// certificates the relay's certificate must chain to). Set on the
// transceiver by the workspace before its run loop starts; without them the
// transceiver speaks the written protocol.
//
// A value; any thread may read it.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"
#include "sync/LXPrivateKey.h"

#include <string_view>
#include <vector>

class LXCredentials {
public:
    LXCredentials() = default;
    LXCredentials(LXCertificate certificate, LXPrivateKey key,
                  std::vector<LXCertificate> authorities);

    // From the PEM texts of a key file; fails when one does not read, the
    // key is not the certificate's, or the authority text holds no
    // authority. Whether the certificate is still valid is the relay's to
    // refuse and says so then.
    [[nodiscard]] static Status fromPEM(std::string_view certificatePEM, std::string_view keyPEM,
                                        std::string_view authorityPEM, LXCredentials* out);

    // A certificate, its key and at least one authority.
    bool isComplete() const;
    const LXCertificate& certificate() const { return certificate_; }
    const LXPrivateKey& key() const { return key_; }
    const std::vector<LXCertificate>& authorities() const { return authorities_; }
    // The unique id the certificate names.
    std::string uniqueId() const { return certificate_.uniqueId(); }

private:
    LXCertificate certificate_;
    LXPrivateKey key_;
    std::vector<LXCertificate> authorities_;
};
