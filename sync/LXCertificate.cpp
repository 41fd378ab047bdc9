/*
 * Wraps OpenSSL's X509 in a value that reads PEM, answers questions about names, dates and
 * digests, and checks a certificate against a pool's authorities. Certificates enter through adopt
 * or share, and both PEM readers end in adopt, so the releasing deleter is set in one place. On a
 * null value the getters return empty text, 0 or false without asking OpenSSL. verifiedBy builds a
 * fresh store and context for each call and hands a failure's error number and certificate to
 * verifyErrorText for the wording.
 */
#include "sync/LXCertificate.h"

#include "sync/LXOpenSSL.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

// Gives -1 for a character that is no hex digit, so percentDecoded can tell a broken escape from
// the value 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so the result is not decoded again: "%2541" becomes "%41", not "A". An
// escape that is cut short or holds a non-hex digit stays in the text as it stands.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. For "%2F", i + 2 is 2, below the size of 3, and 2
        // << 4 | 15 gives 47, a slash.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string stringOf(const ASN1_STRING* s) {
    if (!s) return {};
    // Built from the stored length, since an ASN.1 string may hold zero bytes. The bytes are
    // copied without converting their character set.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    int n = ASN1_STRING_length(ip);
    if (n != 4) return {}; // the relay listens on IPv4 only
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Calls found with each alternative name of the type until it answers true.
template <typename Found> void eachAltName(X509* x, int type, Found found) {
    // The decoded list is a new allocation that this function must free, also when found ends the
    // loop early. Whatever found wants to keep it has to copy, because the names go with the list.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == type && found(name)) break;
    }
    GENERAL_NAMES_free(names);
}

} // namespace

// The caller's one reference passes to the shared pointer, which calls X509_free when the last
// copy goes. The caller must not free it as well. Null gives a null certificate.
LXCertificate LXCertificate::adopt(X509* certificate) {
    LXCertificate value;
    if (certificate) value.x509_.reset(certificate, X509_free);
    return value;
}

LXCertificate LXCertificate::share(X509* certificate) {
    // The extra reference balances the X509_free that adopt arranges; without it the other
    // holder's certificate would be freed too early.
    if (certificate) X509_up_ref(certificate);
    return adopt(certificate);
}

Status LXCertificate::fromPEM(std::string_view pem, LXCertificate* out) {
    if (pem.size() > kMaxPEMBytes) return Status::Error("not a certificate: the text is too long");
    // Errors left on the queue by earlier calls would otherwise turn up in the message for this
    // read.
    LXOpenSSL::clearErrors();
    LXOpenSSL::Owned<BIO> in(LXOpenSSL::readBuffer(pem));
    X509* x = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!x)
        return Status::Error("not a certificate: " +
                             LXOpenSSL::errorText("no PEM certificate found"));
    *out = adopt(x);
    return Status::OK();
}

Status LXCertificate::listFromPEM(std::string_view pem, std::vector<LXCertificate>* out) {
    if (pem.size() > kMaxPEMBytes * 16)
        return Status::Error("not certificates: the text is too long");
    // Collected apart from out, so a bundle that fails halfway leaves the caller's list unchanged.
    std::vector<LXCertificate> found;
    size_t at = 0;
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (;;) {
        size_t begin = pem.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        // Searching from begin passes over a stray end line before it. Text between blocks, and
        // blocks with other labels, are skipped.
        size_t end = pem.find(kEnd, begin);
        if (end == std::string_view::npos) return Status::Error("not certificates: one is cut off");
        end += kEnd.size();
        LXCertificate one;
        // Each block goes through fromPEM alone, so one certificate may take up to 64 KiB while
        // the whole bundle may take 16 times that, 1 MiB.
        Status read = fromPEM(pem.substr(begin, end - begin), &one);
        if (!read.ok()) return read;
        found.push_back(std::move(one));
        at = end;
    }
    if (found.empty()) return Status::Error("not certificates: no PEM certificate found");
    *out = std::move(found);
    return Status::OK();
}

std::string LXCertificate::pem() const {
    if (!x509_) return {};
    LXOpenSSL::Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509(out.get(), x509_.get())) return {};
    return LXOpenSSL::bufferText(out.get());
}

std::string LXCertificate::uniqueId() const {
    std::string id;
    if (!x509_) return id;
    // Takes the first URI with the user prefix and ignores other URIs: "qel:user:a%20b" gives "a
    // b". The prefix must match exactly, including case.
    eachAltName(x509_.get(), GEN_URI, [&](const GENERAL_NAME* name) {
        std::string uri = stringOf(name->d.uniformResourceIdentifier);
        if (uri.compare(0, kUserURIPrefix.size(), kUserURIPrefix) != 0) return false;
        id = percentDecoded(std::string_view(uri).substr(kUserURIPrefix.size()));
        return true;
    });
    return id;
}

std::string LXCertificate::commonName() const {
    if (!x509_) return {};
    X509_NAME* subject = X509_get_subject_name(x509_.get());
    // The -1 starts the search at the first entry, so the first common name wins when the subject
    // has several.
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return {};
    return stringOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
}

std::string LXCertificate::host() const {
    std::string host;
    if (!x509_) return host;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
    if (!names) return host;
    // Walks the names in certificate order and looks at both types, which eachAltName, bound to
    // one type, does not do. An address that ipText turns into empty text does not end the loop,
    // so a later name can still supply the host.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && host.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) host = stringOf(name->d.dNSName);
        if (name->type == GEN_IPADD) host = ipText(name->d.iPAddress);
    }
    GENERAL_NAMES_free(names);
    return host;
}

int64_t LXCertificate::notBefore() const {
    int64_t seconds = 0;
    if (x509_) LXOpenSSL::secondsOf(X509_get0_notBefore(x509_.get()), &seconds);
    return seconds;
}

int64_t LXCertificate::notAfter() const {
    int64_t seconds = 0;
    if (x509_) LXOpenSSL::secondsOf(X509_get0_notAfter(x509_.get()), &seconds);
    return seconds;
}

bool LXCertificate::isAuthority() const {
    // X509_check_ca also returns other non-zero values for certificates it merely tolerates as
    // authorities, such as self-signed version 1 ones. Only 1 means that basic constraints say
    // CA:TRUE.
    return x509_ && X509_check_ca(x509_.get()) == 1 &&
           (X509_get_extension_flags(x509_.get()) & EXFLAG_CA);
}

std::string LXCertificate::serial() const {
    if (!x509_) return {};
    BIGNUM* n = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509_.get()), nullptr);
    if (!n) return {};
    // OpenSSL allocates this text, so it needs OPENSSL_free, which accepts null. The digits are
    // upper case and come in pairs: serial 10 reads "0A".
    char* hex = BN_bn2hex(n);
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(n);
    return text;
}

std::string LXCertificate::fingerprint() const {
    if (!x509_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(x509_.get(), EVP_sha256(), digest, &n)) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Writes two lower-case digits per byte, high half first: 0xA7 gives "a7". The 32 bytes of
    // SHA-256 make 64 characters.
    for (unsigned i = 0; i < n; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

std::string LXCertificate::verifyErrorText(int error, const LXCertificate& failing) {
    // The same error can concern the checked certificate or its issuer, and the date texts must
    // say which of the two to renew.
    bool authority = failing.isAuthority();
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return (authority ? "the pool's authority expired on " : "expired on ") +
               LXOpenSSL::dateText(failing.notAfter());
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return (authority ? "the pool's authority is not valid before " : "not valid before ") +
               LXOpenSSL::dateText(failing.notBefore());
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return "not issued by this pool's authority";
    case X509_V_ERR_INVALID_CA:
        return "its issuer is no certificate authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "issued for another host";
    case X509_V_ERR_INVALID_PURPOSE:
        return "not issued for this use";
    case X509_V_ERR_CERT_REVOKED:
        return "revoked";
    default:
        return X509_verify_cert_error_string(error);
    }
}

Status LXCertificate::verifiedBy(const std::vector<LXCertificate>& authorities, int64_t now) const {
    if (!x509_) return Status::Error("no certificate");
    LXOpenSSL::Owned<X509_STORE> store(X509_STORE_new());
    LXOpenSSL::Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!store || !context) return Status::Error("out of memory");
    // Certificates that are not authorities never reach the store, so listing one cannot make it
    // an issuer. With an empty store the check fails.
    for (const LXCertificate& authority : authorities)
        if (authority.handle() && authority.isAuthority())
            X509_STORE_add_cert(store.get(), authority.handle());
    if (!X509_STORE_CTX_init(context.get(), store.get(), x509_.get(), nullptr))
        return Status::Error("cannot verify: " + LXOpenSSL::errorText("no verification context"));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // Validity is judged at the caller's time instead of the system clock.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    // The authority alone is trusted, and only as the direct issuer: no
    // certificate between it and ours.
    X509_VERIFY_PARAM_set_depth(param, 0);
    LXOpenSSL::clearErrors();
    if (X509_verify_cert(context.get()) == 1) return Status::OK();
    int error = X509_STORE_CTX_get_error(context.get());
    X509* at = X509_STORE_CTX_get_current_cert(context.get());
    // The context owns this certificate, so share takes a reference of its own. When OpenSSL names
    // none, the checked certificate stands in.
    LXCertificate failing = at ? share(at) : *this;
    // Keeps this failure's queued errors from surfacing in a later, unrelated OpenSSL call.
    LXOpenSSL::clearErrors();
    return Status::Error(verifyErrorText(error, failing));
}

bool LXCertificate::operator==(const LXCertificate& other) const {
    // Two null certificates are equal, a null and a real one are not, and X509_cmp sees only real
    // ones.
    if (!x509_ || !other.x509_) return !x509_ && !other.x509_;
    return X509_cmp(x509_.get(), other.x509_.get()) == 0;
}
