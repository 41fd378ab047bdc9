/*
 * Holds an OpenSSL key pair in a shared pointer, so a copy costs one reference and the last one
 * frees the key. Both ways of making a key empty the error queue first, so a failure names its own
 * cause, and write the result only on success. A certificate is matched by its public key alone.
 */
#include "sync/LXPrivateKey.h"

#include "sync/LXCertificate.h"
#include "sync/LXOpenSSL.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

LXPrivateKey LXPrivateKey::adopt(EVP_PKEY* key) {
    LXPrivateKey value;
    if (key) value.key_.reset(key, EVP_PKEY_free);
    return value;
}

Status LXPrivateKey::generate(LXPrivateKey* out) {
    LXOpenSSL::clearErrors();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        return Status::Error("cannot make a key pair: " + LXOpenSSL::errorText("no EC support"));
    *out = adopt(key);
    return Status::OK();
}

Status LXPrivateKey::fromPEM(std::string_view pem, LXPrivateKey* out) {
    LXOpenSSL::clearErrors();
    LXOpenSSL::Owned<BIO> in(LXOpenSSL::readBuffer(pem));
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        return Status::Error("not a private key: " + LXOpenSSL::errorText("no PEM key found"));
    *out = adopt(key);
    return Status::OK();
}

std::string LXPrivateKey::pem() const {
    if (!key_) return {};
    LXOpenSSL::Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out ||
        !PEM_write_bio_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    return LXOpenSSL::bufferText(out.get());
}

std::string LXPrivateKey::publicKeyPEM() const {
    if (!key_) return {};
    LXOpenSSL::Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_PUBKEY(out.get(), key_.get())) return {};
    return LXOpenSSL::bufferText(out.get());
}

bool LXPrivateKey::matches(const LXCertificate& certificate) const {
    X509* x = certificate.handle();
    if (!key_ || !x) return false;
    // Borrowed from the certificate, so it must not be freed here.
    EVP_PKEY* named = X509_get0_pubkey(x);
    // EVP_PKEY_eq gives 0 for different keys and a negative number for different types or an
    // unsupported comparison, so only 1 counts as a match.
    return named && EVP_PKEY_eq(named, key_.get()) == 1;
}
