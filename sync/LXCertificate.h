// LXCertificate: an X.509 certificate of a pool: a user's (its unique id in
// a subject alternative name URI "qel:user:<unique id>", percent-encoded
// where the id holds what a URI may not), a relay's (its host as a DNS name
// or IP address alternative name) or the pool authority's own (CA:TRUE).
// Read from and written as PEM; verifiedBy checks it against the pool's
// authorities at a given time and says in words why it fails.
//
// A value: copies share the same immutable certificate (OpenSSL counts its
// references). Any thread may read it.
#pragma once

#include "foundation/Status.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class LXCertificate {
public:
    // The scheme of a user's alternative name.
    static constexpr std::string_view kUserURIPrefix = "qel:user:";
    // The longest PEM text read, bytes: far above any certificate of ours.
    static constexpr size_t kMaxPEMBytes = 64 * 1024;

    LXCertificate() = default;

    // The first certificate of the PEM text.
    [[nodiscard]] static Status fromPEM(std::string_view pem, LXCertificate* out);
    // Every certificate of the PEM text (a bundle); fails when there is
    // none or one does not read.
    [[nodiscard]] static Status listFromPEM(std::string_view pem, std::vector<LXCertificate>* out);
    // Takes over a certificate OpenSSL made (one reference); shares one
    // OpenSSL holds elsewhere (takes a reference of its own).
    static LXCertificate adopt(X509* certificate);
    static LXCertificate share(X509* certificate);

    bool isNull() const { return !x509_; }
    std::string pem() const;

    // The unique id of a user's certificate; empty for others.
    std::string uniqueId() const;
    // The subject's common name (a user's unique id, or its start when the
    // id is longer than a name holds; the pool's name for the authority).
    std::string commonName() const;
    // The first DNS name or IP address a relay's certificate names; empty
    // when none.
    std::string host() const;
    // Validity, seconds since 1970 (UTC); 0 when unreadable.
    int64_t notBefore() const;
    int64_t notAfter() const;
    // A certificate authority (basic constraints CA:TRUE).
    bool isAuthority() const;
    // The serial number in hexadecimal.
    std::string serial() const;
    // SHA-256 of the DER form, hexadecimal: names one certificate exactly.
    std::string fingerprint() const;

    // OK when one of the authorities issued it (and signed it), both are
    // valid at now (seconds since 1970), and the authority is one; otherwise
    // the cause: "expired on ...", "not valid before ...", "not issued by
    // this pool's authority", "the pool's authority expired on ...".
    [[nodiscard]] Status verifiedBy(const std::vector<LXCertificate>& authorities,
                                    int64_t now) const;
    // The cause of an X.509 verification error (X509_V_ERR_*) met at the
    // certificate failing (the one checked or its authority), in the words
    // verifiedBy uses.
    static std::string verifyErrorText(int error, const LXCertificate& failing);

    bool operator==(const LXCertificate& other) const;

    X509* handle() const { return x509_.get(); }

private:
    std::shared_ptr<X509> x509_;
};
