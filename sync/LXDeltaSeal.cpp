/*
 * Turns contents into a sealed delta and back using CMS. seal signs the contents with the sender's
 * key and encrypts the signed structure for one recipient, so the signature travels inside the
 * encryption. open goes the other way: it decrypts, checks the signature, then checks the signer's
 * certificate against the authorities. Its result is filled only after the last check, so the
 * order of the steps matters. Both directions share one size limit.
 */
#include "sync/LXDeltaSeal.h"

#include "foundation/Settings.h"
#include "sync/LXOpenSSL.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

using Owned = LXOpenSSL::Owned<CMS_ContentInfo>;

// Fails on empty output as well as on an encoding error, so a true result means there are bytes to
// use.
bool derOf(CMS_ContentInfo* cms, std::string* out) {
    LXOpenSSL::Owned<BIO> buffer(BIO_new(BIO_s_mem()));
    if (!buffer || i2d_CMS_bio(buffer.get(), cms) != 1) return false;
    *out = LXOpenSSL::bufferText(buffer.get());
    return !out->empty();
}

// Gives null when the bytes are no CMS structure, and callers must test for that before asking for
// its type.
Owned parsed(std::string_view der) {
    LXOpenSSL::Owned<BIO> in(LXOpenSSL::readBuffer(der));
    return Owned(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
}

// Reads the time the signer put into the signed attributes of the first signer. It is the signer's
// own statement, not a proven time, and 0 means there is none in a usable form.
int64_t signingTimeOf(CMS_ContentInfo* signedData) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(signedData);
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) return 0;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    int at = CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1);
    if (at < 0) return 0;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, at);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // Only these two types may be read as ASN1_TIME; any other value would be misread by the cast
    // below.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return 0;
    int64_t seconds = 0;
    LXOpenSSL::secondsOf(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string), &seconds);
    return seconds;
}

// Whether one of the recipients is the certificate's holder.
bool sealedFor(CMS_ContentInfo* cms, X509* certificate) {
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; infos && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* info = sk_CMS_RecipientInfo_value(infos, i);
        int type = CMS_RecipientInfo_type(info);
        // Key transport is the form used for RSA keys. The compare functions return 0 for a match.
        if (type == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(info, certificate) == 0)
            return true;
        // Key agreement, used for elliptic curve keys, can hold several encrypted keys in one
        // recipient entry, so each is compared.
        if (type != CMS_RECIPINFO_AGREE) continue;
        STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(info);
        for (int k = 0; keys && k < sk_CMS_RecipientEncryptedKey_num(keys); ++k)
            if (CMS_RecipientEncryptedKey_cert_cmp(sk_CMS_RecipientEncryptedKey_value(keys, k),
                                                   certificate) == 0)
                return true;
    }
    return false;
}

} // namespace

// seal applies this limit to its finished output, and open applies it before parsing anything.
size_t LXDeltaSeal::maxSealedBytes() {
    return Settings::relayMaxDeltaBytes();
}

Status LXDeltaSeal::seal(std::string_view contents, const LXCertificate& signer,
                         const LXPrivateKey& signerKey, const LXCertificate& recipient,
                         std::string* sealed) {
    if (signer.isNull() || signerKey.isNull() || !signerKey.matches(signer))
        return Status::Error("cannot seal the delta: the signer's key is not its certificate's");
    if (recipient.isNull()) return Status::Error("cannot seal the delta: no addressee certificate");
    LXOpenSSL::clearErrors();
    LXOpenSSL::Owned<BIO> in(LXOpenSSL::readBuffer(contents));
    // Without the detached flag the contents are embedded, so open needs nothing beside the sealed
    // bytes. CMS_BINARY keeps OpenSSL from rewriting line ends, which would alter binary contents.
    // The signer's certificate is included by default, and open reads it from there.
    Owned signedData(in ? CMS_sign(signer.handle(), signerKey.handle(), nullptr, in.get(),
                                   CMS_BINARY | CMS_NOSMIMECAP)
                        : nullptr);
    std::string inner;
    if (!signedData || !derOf(signedData.get(), &inner))
        return Status::Error("cannot sign the delta: " + LXOpenSSL::errorText("CMS refused"));
    // The stack only borrows the recipient's certificate: pushing takes no reference, so the stack
    // alone is freed, not its elements.
    STACK_OF(X509)* recipients = sk_X509_new_null();
    if (!recipients || !sk_X509_push(recipients, recipient.handle())) {
        sk_X509_free(recipients);
        return Status::Error("cannot seal the delta: out of memory");
    }
    LXOpenSSL::Owned<BIO> signedIn(LXOpenSSL::readBuffer(inner));
    // With a GCM cipher the result is authenticated enveloped data, so changed bytes make
    // decryption fail.
    Owned enveloped(signedIn
                        ? CMS_encrypt(recipients, signedIn.get(), EVP_aes_256_gcm(), CMS_BINARY)
                        : nullptr);
    sk_X509_free(recipients); // the certificates stay the caller's
    if (!enveloped || !derOf(enveloped.get(), sealed))
        return Status::Error("cannot seal the delta: " + LXOpenSSL::errorText("CMS refused"));
    // The size is known only after encoding, so sealed is already filled when this fails. Callers
    // must go by the status.
    if (sealed->size() > maxSealedBytes())
        return Status::Error("cannot seal the delta: it is larger than the relay stores");
    return Status::OK();
}

// Each failure has its own text, and the OpenSSL errors behind it are cleared so they do not leak
// into later messages.
Status LXDeltaSeal::open(std::string_view sealed, const LXCertificate& recipient,
                         const LXPrivateKey& recipientKey,
                         const std::vector<LXCertificate>& authorities, int64_t now, Opened* out) {
    if (sealed.size() > maxSealedBytes())
        return Status::Error("the sealed delta is larger than the relay stores");
    if (recipient.isNull() || recipientKey.isNull())
        return Status::Error("no certificate and key to open the delta with");
    LXOpenSSL::clearErrors();
    Owned enveloped = parsed(sealed);
    int type = enveloped ? OBJ_obj2nid(CMS_get0_type(enveloped.get())) : NID_undef;
    // seal produces the first type; plain enveloped data is accepted as well.
    if (type != NID_id_smime_ct_authEnvelopedData && type != NID_pkcs7_enveloped) {
        LXOpenSSL::clearErrors();
        return Status::Error("not a sealed delta");
    }
    // Asked before decrypting, so a delta meant for somebody else is told apart from a damaged
    // one.
    if (!sealedFor(enveloped.get(), recipient.handle())) {
        LXOpenSSL::clearErrors();
        return Status::Error("the delta is not sealed for this user");
    }
    LXOpenSSL::Owned<BIO> innerOut(BIO_new(BIO_s_mem()));
    if (!innerOut || CMS_decrypt(enveloped.get(), recipientKey.handle(), recipient.handle(),
                                 nullptr, innerOut.get(), CMS_BINARY) != 1) {
        LXOpenSSL::clearErrors();
        return Status::Error("the sealed delta is damaged");
    }
    std::string inner = LXOpenSSL::bufferText(innerOut.get());
    Owned signedData = parsed(inner);
    // Encryption alone does not say who sent the delta, so unsigned contents are refused.
    if (!signedData || OBJ_obj2nid(CMS_get0_type(signedData.get())) != NID_pkcs7_signed) {
        LXOpenSSL::clearErrors();
        return Status::Error("the sealed delta holds no signed contents");
    }
    LXOpenSSL::Owned<BIO> contents(BIO_new(BIO_s_mem()));
    // The signature here; the signer's certificate below, with our words.
    if (!contents || CMS_verify(signedData.get(), nullptr, nullptr, nullptr, contents.get(),
                                CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        LXOpenSSL::clearErrors();
        return Status::Error("the delta's signature does not hold");
    }
    // The signers are known only after CMS_verify has succeeded. The list is new but its
    // certificates belong to signedData, so share takes a reference and only the list is freed.
    STACK_OF(X509)* signers = CMS_get0_signers(signedData.get());
    int count = signers ? sk_X509_num(signers) : 0;
    LXCertificate signer =
        count == 1 ? LXCertificate::share(sk_X509_value(signers, 0)) : LXCertificate();
    sk_X509_free(signers);
    if (signer.isNull()) return Status::Error("the delta has not exactly one signer");
    // Judged at now, not at the signing time: a signer whose certificate has expired by then is
    // refused even if it was valid when signing.
    Status member = signer.verifiedBy(authorities, now);
    if (!member.ok()) return member.prefixed("the delta's signer");
    // A relay's or authority's certificate may also come from the pool, but it names no user and
    // so cannot sign a delta.
    if (signer.uniqueId().empty())
        return Status::Error("the delta's signer is no user of the pool");
    out->contents = LXOpenSSL::bufferText(contents.get());
    out->signer = signer;
    out->signingTime = signingTimeOf(signedData.get());
    return Status::OK();
}
