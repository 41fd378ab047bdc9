/*
 * Builds X.509 certificates in a fixed order: started() fills in version, serial number, key,
 * dates and issuer, then come the subject's name and the extensions, and the signature comes last
 * because it covers all the rest. The authority signs itself; users' and relays' certificates take
 * their issuer name from its certificate and are signed with its key. The methods that make
 * certificates check their arguments, empty the error queue, and hand over the result only when
 * every step worked, so on failure the caller's output is untouched.
 */
#include "sync/LXPoolAuthority.h"

#include "sync/LXOpenSSL.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace {

// Clocks of the machines in a pool differ a little.
constexpr long kBackdateSeconds = 5 * 60;
// The most a name entry holds (RFC 5280's upper bound for a common name).
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxUniqueIdBytes = 256;

// The text cut to at most n bytes, never inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t n) {
    if (text.size() <= n) return text;
    // text[n] is the first byte dropped; while it continues a sequence, the cut moves back towards
    // that sequence's lead byte. "aé" is the three bytes 61 C3 A9: with n = 2, A9 moves the cut to
    // 1, C3 stops it, and "a" remains.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// Keeps RFC 3986's unreserved characters and writes each other byte as "%" and two hex digits, so
// the result is plain ASCII whatever the id holds. A space becomes "%20" and "é" (C3 A9) becomes
// "%C3%A9"; "%" itself becomes "%25", which keeps the encoding reversible.
std::string percentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted. An empty text passes too; callers test for
// that themselves.
bool isText(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool isDnsName(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

bool randomSerial(X509* x) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // ASN.1 integers are signed, hence the cleared top bit. The two masks leave the first byte
    // between 0x40 and 0x7F: 0xFF becomes 0x7F and 0x03 becomes 0x43. The number so takes exactly
    // 16 bytes, with 126 random bits.
    bytes[0] &= 0x7F; // positive
    bytes[0] |= 0x40; // and of full length
    BIGNUM* n = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = n && BN_to_ASN1_INTEGER(n, X509_get_serialNumber(x));
    BN_free(n);
    return ok;
}

bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    std::string cut = cutUtf8(value, kMaxNameBytes);
    // An empty value adds no entry and counts as success.
    if (cut.empty()) return true;
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cut.data()),
                                      static_cast<int>(cut.size()), -1, 0) == 1;
}

// Parses the value in OpenSSL's configuration syntax. The context supplies what words in it refer
// to: "hash" reads the subject's public key and "keyid" the issuer's subject key identifier. So
// the subject's key must be set before this is called, and the authority must carry that
// identifier for issued certificates to point to it.
bool addExtension(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    bool ok = X509_add_ext(x, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

// One alternative name of the type, made from the IA5 text (URI, DNS) or
// the IP address's text.
bool addAltName(X509* x, int type, const std::string& value) {
    GENERAL_NAME* name = nullptr;
    if (type == GEN_IPADD) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
        if (!ip) return false;
        name = GENERAL_NAME_new();
        if (!name) {
            ASN1_OCTET_STRING_free(ip);
            return false;
        }
        // The name owns the address from here on; freeing both would free it twice.
        GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!text || !ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()))) {
            ASN1_IA5STRING_free(text);
            return false;
        }
        name = GENERAL_NAME_new();
        if (!name) {
            ASN1_IA5STRING_free(text);
            return false;
        }
        GENERAL_NAME_set0_value(name, type, text);
    }
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    bool ok = names && sk_GENERAL_NAME_push(names, name) > 0;
    // A successful push hands the name to the list, so it is freed alone only when the push
    // failed.
    if (!ok) GENERAL_NAME_free(name);
    // X509V3_ADD_DEFAULT refuses a second extension of the same kind, so a certificate can get one
    // alternative name through here.
    ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    return ok;
}

// A certificate for the subject's key, valid for days from "from" (0: a few
// minutes ago), with the issuer's name (its own subject when it signs
// itself); signed later.
LXOpenSSL::Owned<X509> started(EVP_PKEY* subjectKey, X509* issuer, int days, int64_t from = 0) {
    LXOpenSSL::Owned<X509> x(X509_new());
    if (!x || !X509_set_version(x.get(), X509_VERSION_3) || !randomSerial(x.get()) ||
        !X509_set_pubkey(x.get(), subjectKey))
        return nullptr;
    time_t start = from ? static_cast<time_t>(from) : time(nullptr) - kBackdateSeconds;
    // Both dates count from the same start, so a backdated certificate also ends five minutes
    // early. The length is passed in days: the longest, 36500 days, is 3153600000 seconds, more
    // than a 32-bit long holds.
    if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &start) ||
        !X509_time_adj_ex(X509_getm_notAfter(x.get()), days, 0, &start))
        return nullptr;
    // Without an issuer the name stays empty; create() copies the subject into it once that is
    // filled in.
    if (issuer && !X509_set_issuer_name(x.get(), X509_get_subject_name(issuer))) return nullptr;
    return x;
}

Status failed(const char* what) {
    return Status::Error(std::string(what) + ": " + LXOpenSSL::errorText("OpenSSL refused"));
}

} // namespace

Status LXPoolAuthority::create(const std::string& poolName, int days, LXPoolAuthority* out) {
    if (poolName.empty() || !isText(poolName)) return Status::Error("the pool needs a name");
    if (days < 1 || days > kMaxDays) return Status::Error("the validity must be 1 to 36500 days");
    LXOpenSSL::clearErrors();
    LXPrivateKey key;
    Status made = LXPrivateKey::generate(&key);
    if (!made.ok()) return made;
    LXOpenSSL::Owned<X509> x = started(key.handle(), nullptr, days);
    if (!x) return failed("cannot make the pool's authority");
    X509_NAME* name = X509_get_subject_name(x.get());
    if (!addNameEntry(name, "O", poolName) || !addNameEntry(name, "CN", poolName) ||
        !X509_set_issuer_name(x.get(), name))
        return failed("cannot name the pool's authority");
    // pathlen:0 lets this authority sign end certificates but no further authorities below it. The
    // certificate is passed as its own issuer, since it signs itself.
    if (!addExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !addExtension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(x.get(), x.get(), NID_subject_key_identifier, "hash"))
        return failed("cannot make the pool's authority");
    if (!X509_sign(x.get(), key.handle(), EVP_sha256()))
        return failed("cannot sign the pool's authority");
    out->certificate_ = LXCertificate::adopt(x.release());
    out->key_ = key;
    return Status::OK();
}

Status LXPoolAuthority::fromPEM(std::string_view certificatePEM, std::string_view keyPEM,
                                LXPoolAuthority* out) {
    LXCertificate certificate;
    Status read = LXCertificate::fromPEM(certificatePEM, &certificate);
    if (!read.ok()) return read.prefixed("the pool's authority");
    if (!certificate.isAuthority())
        return Status::Error("the certificate is no certificate authority");
    LXPrivateKey key;
    read = LXPrivateKey::fromPEM(keyPEM, &key);
    if (!read.ok()) return read.prefixed("the pool's authority");
    // A key of another pair would sign certificates that do not verify against this authority.
    if (!key.matches(certificate))
        return Status::Error("the private key is not the pool authority's");
    out->certificate_ = certificate;
    out->key_ = key;
    return Status::OK();
}

Status LXPoolAuthority::issueUserCertificate(const std::string& uniqueId,
                                             const LXPrivateKey& publicKey, int days,
                                             LXCertificate* out, int64_t from) const {
    if (isNull()) return Status::Error("no pool authority");
    if (uniqueId.empty() || uniqueId.size() > kMaxUniqueIdBytes || !isText(uniqueId))
        return Status::Error("not a unique id: '" + cutUtf8(uniqueId, 64) + "'");
    if (days < 1 || days > kMaxDays) return Status::Error("the validity must be 1 to 36500 days");
    if (publicKey.isNull()) return Status::Error("no key to certify");
    LXOpenSSL::clearErrors();
    X509* issuer = certificate_.handle();
    LXOpenSSL::Owned<X509> x = started(publicKey.handle(), issuer, days, from);
    if (!x) return failed("cannot make the user's certificate");
    X509_NAME* name = X509_get_subject_name(x.get());
    // The common name is cut to 64 bytes, so two long ids can share one; the URI added below
    // carries the id whole.
    if (!addNameEntry(name, "O", poolName()) || !addNameEntry(name, "CN", uniqueId))
        return failed("cannot name the user's certificate");
    // digitalSignature serves TLS and signed deltas, keyAgreement the ECDH that seals deltas for
    // this user.
    if (!addExtension(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(x.get(), issuer, NID_key_usage, "critical,digitalSignature,keyAgreement") ||
        !addExtension(x.get(), issuer, NID_ext_key_usage, "clientAuth,emailProtection") ||
        !addExtension(x.get(), issuer, NID_subject_key_identifier, "hash") ||
        !addExtension(x.get(), issuer, NID_authority_key_identifier, "keyid") ||
        !addAltName(x.get(), GEN_URI,
                    std::string(LXCertificate::kUserURIPrefix) + percentEncoded(uniqueId)))
        return failed("cannot make the user's certificate");
    if (!X509_sign(x.get(), key_.handle(), EVP_sha256()))
        return failed("cannot sign the user's certificate");
    *out = LXCertificate::adopt(x.release());
    return Status::OK();
}

Status LXPoolAuthority::issueRelayCertificate(const std::string& host,
                                              const LXPrivateKey& publicKey, int days,
                                              LXCertificate* out, int64_t from) const {
    if (isNull()) return Status::Error("no pool authority");
    LXOpenSSL::Owned<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(host.c_str()));
    if (!ip && !isDnsName(host)) return Status::Error("not a host name: '" + host + "'");
    if (days < 1 || days > kMaxDays) return Status::Error("the validity must be 1 to 36500 days");
    if (publicKey.isNull()) return Status::Error("no key to certify");
    // Emptied after the address parse, so nothing a failed parse queued is reported as the cause
    // of a later step.
    LXOpenSSL::clearErrors();
    X509* issuer = certificate_.handle();
    LXOpenSSL::Owned<X509> x = started(publicKey.handle(), issuer, days, from);
    if (!x) return failed("cannot make the relay's certificate");
    X509_NAME* name = X509_get_subject_name(x.get());
    if (!addNameEntry(name, "O", poolName()) || !addNameEntry(name, "CN", host))
        return failed("cannot name the relay's certificate");
    // The relay signs TLS handshakes but opens no deltas, so it gets no keyAgreement.
    if (!addExtension(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(x.get(), issuer, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(x.get(), issuer, NID_ext_key_usage, "serverAuth") ||
        !addExtension(x.get(), issuer, NID_subject_key_identifier, "hash") ||
        !addExtension(x.get(), issuer, NID_authority_key_identifier, "keyid") ||
        !addAltName(x.get(), ip ? GEN_IPADD : GEN_DNS, host))
        return failed("cannot make the relay's certificate");
    if (!X509_sign(x.get(), key_.handle(), EVP_sha256()))
        return failed("cannot sign the relay's certificate");
    *out = LXCertificate::adopt(x.release());
    return Status::OK();
}
