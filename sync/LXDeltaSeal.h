// LXDeltaSeal: a delta's contents sealed end to end in CMS (RFC 5652):
// signed with the sender's key (SignedData carrying the sender's
// certificate), then enciphered for the addressee's certificate
// (AuthEnvelopedData, AES-256-GCM, the content key agreed by ECDH with the
// addressee's P-256 key). The relay stores and forwards the sealed bytes
// only; the addressee opens them, checks the signature, and that the signer
// is a member of the pool at the time given. Whether the signer is the
// delta's sender is the caller's to compare (Opened::signer's unique id).
//
// Input from the network is bounded: sealed bytes above maxSealedBytes()
// are refused before anything parses them.
//
// Stateless; any thread.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"
#include "sync/LXPrivateKey.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class LXDeltaSeal {
public:
    // The largest sealed delta opened (the largest the relay stores).
    static size_t maxSealedBytes();

    // The contents signed by the signer and sealed for the recipient.
    [[nodiscard]] static Status seal(std::string_view contents, const LXCertificate& signer,
                                     const LXPrivateKey& signerKey, const LXCertificate& recipient,
                                     std::string* sealed);

    struct Opened {
        std::string contents;
        // The signer's certificate (its uniqueId() names the sender).
        LXCertificate signer;
        // When the signer says it signed, seconds since 1970; 0 when it
        // does not say.
        int64_t signingTime = 0;
    };
    // Opens what was sealed for the recipient; fails with the cause: too
    // large, not a sealed delta, not sealed for this user, damaged, a bad
    // signature, a signer who is not the pool's (or no user), a signer's
    // certificate that expired (checked at now, seconds since 1970).
    [[nodiscard]] static Status open(std::string_view sealed, const LXCertificate& recipient,
                                     const LXPrivateKey& recipientKey,
                                     const std::vector<LXCertificate>& authorities, int64_t now,
                                     Opened* out);
};
