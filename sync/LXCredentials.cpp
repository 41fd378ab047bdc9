/*
 * Builds a user's credentials from three PEM texts, checking in turn that the certificate reads,
 * that the key reads and belongs to it, and that the authority text holds only authorities, and
 * fills out only when all of this holds.
 */
#include "sync/LXCredentials.h"

LXCredentials::LXCredentials(LXCertificate certificate, LXPrivateKey key,
                             std::vector<LXCertificate> authorities)
    : certificate_(std::move(certificate)), key_(std::move(key)),
      authorities_(std::move(authorities)) {}

Status LXCredentials::fromPEM(std::string_view certificatePEM, std::string_view keyPEM,
                              std::string_view authorityPEM, LXCredentials* out) {
    LXCertificate certificate;
    Status read = LXCertificate::fromPEM(certificatePEM, &certificate);
    if (!read.ok()) return read.prefixed("the user's certificate");
    LXPrivateKey key;
    read = LXPrivateKey::fromPEM(keyPEM, &key);
    if (!read.ok()) return read.prefixed("the user's key");
    if (!key.matches(certificate))
        return Status::Error("the user's key is not the one the certificate names");
    std::vector<LXCertificate> authorities;
    read = LXCertificate::listFromPEM(authorityPEM, &authorities);
    if (!read.ok()) return read.prefixed("the pool's authority");
    // One certificate that is no authority fails the whole bundle here, whereas
    // LXCertificate::verifiedBy would pass over it.
    for (const LXCertificate& authority : authorities)
        if (!authority.isAuthority())
            return Status::Error("the pool's authority: a certificate is no authority");
    *out = LXCredentials(certificate, key, authorities);
    return Status::OK();
}

// Looks only at presence. The constructor accepts parts unchecked, so a key that does not match
// its certificate still counts as complete.
bool LXCredentials::isComplete() const {
    return !certificate_.isNull() && !key_.isNull() && !authorities_.empty();
}
