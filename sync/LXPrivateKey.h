// LXPrivateKey: a key pair of the pool's certificates (EC P-256, which TLS
// 1.3 signs with and CMS agrees keys with), made fresh or read from PEM
// (PKCS #8, unencrypted: the key file that holds it is the user's own).
// The authority issues certificates for the public half alone.
//
// A value: copies share the same immutable key (OpenSSL counts its
// references). Any thread may read it.
#pragma once

#include "foundation/Status.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

class LXCertificate;

class LXPrivateKey {
public:
    LXPrivateKey() = default;

    // A fresh P-256 key pair.
    [[nodiscard]] static Status generate(LXPrivateKey* out);
    // A private key from its PEM text ("PRIVATE KEY" or "EC PRIVATE KEY").
    [[nodiscard]] static Status fromPEM(std::string_view pem, LXPrivateKey* out);
    // Takes over a key OpenSSL made (one reference).
    static LXPrivateKey adopt(EVP_PKEY* key);

    bool isNull() const { return !key_; }
    // PKCS #8 PEM of the private key; empty for a null key.
    std::string pem() const;
    // SubjectPublicKeyInfo PEM of the public half.
    std::string publicKeyPEM() const;
    // Whether the certificate names this key's public half.
    bool matches(const LXCertificate& certificate) const;

    EVP_PKEY* handle() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
};
