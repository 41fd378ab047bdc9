// The pool's certificates: what an issued certificate names, and why
// verification refuses one.
#include "PoolCertificates.h"

#include "sync/LXCertificate.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXPrivateKey.h"

#include <gtest/gtest.h>

using namespace synctest;

// Runs certificates through issue, PEM and verification against pools made on the spot. TestPool
// creates an authority and hands out Holder pairs of certificate and key. The tests read an issued
// certificate back and compare it, verify it with other authorities or at other times to see the
// reason given, and offer unfit PEM, ids and hosts to the readers and to the authority. The time
// is an argument of verifiedBy, so an expiry is reached by adding days to a number instead of
// waiting.
TEST(PoolCertificates, IssuedCertificatesNameTheirHolderAndSurvivePEM) {
    TestPool pool("Acme Records");
    EXPECT_TRUE(pool.authority().certificate().isAuthority());
    EXPECT_EQ(pool.authority().poolName(), "Acme Records");
    // Unique ids as the programs make them, also those a URI cannot hold
    // as they are, and one longer than a common name.
    for (const std::string& id :
         {std::string("1229869433.123456-117231"), std::string("Jan Nov\xc3\xa1k-x/y%20?#"),
          std::string(200, 'u')}) {
        // Each id has to come back from PEM byte for byte. X.509 bounds a common name at 64
        // characters, so the id of 200 cannot be read from there.
        Holder member = pool.member(id);
        LXCertificate back;
        // The later checks read back, so a failed parse ends the test here instead of reporting an
        // empty certificate several times.
        ASSERT_TRUE(LXCertificate::fromPEM(member.certificate.pem(), &back).ok());
        EXPECT_EQ(back.uniqueId(), id);
        EXPECT_FALSE(back.isAuthority());
        EXPECT_EQ(back, member.certificate);
        EXPECT_TRUE(back.verifiedBy(pool.authorities(), nowSeconds()).ok());
    }
    for (const std::string host : {"relay.example.org", "127.0.0.1"}) {
        Holder relay = pool.relay(host);
        EXPECT_EQ(relay.certificate.host(), host);
        EXPECT_EQ(relay.certificate.uniqueId(), "") << "a relay is no user";
    }
    // Random serial numbers: two certificates of one id differ.
    EXPECT_NE(pool.member("u-1").certificate.serial(), pool.member("u-1").certificate.serial());
}

TEST(PoolCertificates, VerificationSaysWhyItRefuses) {
    TestPool pool("Acme");
    TestPool other("Other");
    TestPool shortLived("Brief", 1);
    Holder member = pool.member("u-jan", 2);
    // The member asks for 10 days but its authority has only 1. At now + 5 days the authority is
    // what has run out, and the refusal has to name it rather than the member.
    Holder ofShortLived = shortLived.member("u-eva", 10);
    // Taken once, after the certificates were issued, so all cases count from the same moment: the
    // member's 2 days are over at now + 3 days and not yet begun at now - 1 day.
    int64_t now = nowSeconds();
    struct Case {
        const char* what;
        // A reference, so the holders declared above must outlive the table.
        const Holder& holder;
        std::vector<LXCertificate> authorities;
        int64_t at;
        std::string cause;
    } cases[] = {
        {"another pool's", member, other.authorities(), now, "not issued by this pool's authority"},
        {"expired", member, pool.authorities(), now + 3 * kDay, "expired on "},
        {"not yet valid", member, pool.authorities(), now - kDay, "not valid before "},
        {"authority expired", ofShortLived, shortLived.authorities(), now + 5 * kDay,
         "the pool's authority expired on "},
        {"no authority", member, {}, now, "not issued by this pool's authority"},
    };
    for (const Case& c : cases) {
        Status verified = c.holder.certificate.verifiedBy(c.authorities, c.at);
        ASSERT_FALSE(verified.ok()) << c.what;
        // Only a part of the message is compared, because texts such as "expired on " are followed
        // by a part that varies from run to run.
        EXPECT_NE(verified.message().find(c.cause), std::string::npos)
            << c.what << ": " << verified.message();
    }
    // One relay may serve several pools.
    EXPECT_TRUE(
        member.certificate
            .verifiedBy({other.authority().certificate(), pool.authority().certificate()}, now)
            .ok());
}

TEST(PoolCertificates, ForeignOrDamagedInputIsRefused) {
    TestPool pool("Acme");
    Holder member = pool.member("u-jan");
    LXCertificate certificate;
    LXPrivateKey key;
    LXPoolAuthority authority;
    // This has an opening line but no closing one, and too little in between for a certificate.
    EXPECT_FALSE(LXCertificate::fromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n", &certificate).ok());
    EXPECT_FALSE(LXPrivateKey::fromPEM("no key", &key).ok());
    // A member's certificate is no authority; the authority with another key is not.
    EXPECT_FALSE(
        LXPoolAuthority::fromPEM(member.certificate.pem(), member.key.pem(), &authority).ok());
    EXPECT_FALSE(
        LXPoolAuthority::fromPEM(pool.authority().certificate().pem(), member.key.pem(), &authority)
            .ok());
    // The matching pair is accepted into the same object the two refused calls were given. It must
    // succeed, because the issuing calls below need a working authority.
    ASSERT_TRUE(LXPoolAuthority::fromPEM(pool.authority().certificate().pem(),
                                         pool.authority().key().pem(), &authority)
                    .ok());
    // The key and the days are good in these three calls, so the empty id, the line break and the
    // slashes in the host are each the sole reason to refuse.
    EXPECT_FALSE(authority.issueUserCertificate("", member.key, 30, &certificate).ok());
    EXPECT_FALSE(authority.issueUserCertificate("a\nb", member.key, 30, &certificate).ok());
    EXPECT_FALSE(authority.issueRelayCertificate("relay/../x", member.key, 30, &certificate).ok());
    // A key read back is the same key.
    ASSERT_TRUE(LXPrivateKey::fromPEM(member.key.pem(), &key).ok());
    EXPECT_TRUE(key.matches(member.certificate));
    std::vector<LXCertificate> bundle;
    // Two PEM blocks joined end to end form a bundle, and both have to be found, not just the
    // first.
    ASSERT_TRUE(LXCertificate::listFromPEM(
                    member.certificate.pem() + pool.authority().certificate().pem(), &bundle)
                    .ok());
    EXPECT_EQ(bundle.size(), 2u);
}
