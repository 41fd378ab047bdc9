// Sealed contents: only the addressee opens them, and only when a member of
// the pool signed them and nothing was changed on the way.
#include "PoolCertificates.h"

#include "sync/LXDeltaSeal.h"

#include <gtest/gtest.h>

using namespace synctest;

namespace {

// Seals contents from one member to another and opens them again, once as intended and then with
// one condition broken at a time. Pools supplies the people: members of one pool, a signer from a
// different pool and a member whose certificate lasts a day. sealed() makes the bytes, and
// LXDeltaSeal::open gets the opener's certificate and key, the accepted authorities and the time
// to judge by.
struct Pools {
    TestPool acme{"Acme"};
    TestPool other{"Other"};
    // The holders are issued by the pools above, and members are initialised in the order of
    // declaration, so the pools must stay first.
    Holder alice = acme.member("u-alice");
    Holder bob = acme.member("u-bob");
    Holder carol = acme.member("u-carol");
    Holder mallory = other.member("u-alice"); // claims Alice's id in her own pool
    Holder brief = acme.member("u-brief", 1);
};

// The explicit length keeps the zero byte and what follows it; built from the literal alone, the
// string would end at "EUR". Contents thus have to pass as bytes, not as C text.
const std::string kContents = std::string("Novák owes 1200 EUR\0and more", 28);

std::string sealed(const Holder& from, const Holder& to) {
    std::string bytes;
    Status made = LXDeltaSeal::seal(kContents, from.certificate, from.key, to.certificate, &bytes);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(made.ok()) << made.message();
    return bytes;
}

} // namespace

TEST(DeltaSeal, TheAddresseeOpensWhatAMemberSealedAndLearnsTheSigner) {
    Pools p;
    std::string bytes = sealed(p.alice, p.bob);
    EXPECT_EQ(bytes.find("Nov"), std::string::npos) << "no plaintext in the sealed bytes";
    LXDeltaSeal::Opened opened;
    Status open = LXDeltaSeal::open(bytes, p.bob.certificate, p.bob.key, p.acme.authorities(),
                                    nowSeconds(), &opened);
    ASSERT_TRUE(open.ok()) << open.message();
    EXPECT_EQ(opened.contents, kContents);
    EXPECT_EQ(opened.signer.uniqueId(), "u-alice");
    // The signing time has to lie no more than ten minutes back.
    EXPECT_GT(opened.signingTime, nowSeconds() - 600);
}

TEST(DeltaSeal, WhatFailsAnyCheckIsNotOpened) {
    Pools p;
    std::string good = sealed(p.alice, p.bob);
    std::string tampered = good;
    // One flipped bit, 40 bytes before the end, leaves the length unchanged. The refusal has to
    // say "damaged", not that this is no sealed delta.
    tampered[tampered.size() - 40] ^= 0x01;
    struct Case {
        const char* what;
        std::string bytes;
        // Bob's certificate runs 30 days, so three days ahead only the signer's single day is
        // over.
        const Holder& opener;
        int64_t at;
        std::string cause;
    } cases[] = {
        {"tampered on the way", tampered, p.bob, nowSeconds(), "damaged"},
        {"sealed for another", good, p.carol, nowSeconds(), "not sealed for this user"},
        {"signer of another pool", sealed(p.mallory, p.bob), p.bob, nowSeconds(),
         "not issued by this pool's authority"},
        {"signer expired", sealed(p.brief, p.bob), p.bob, nowSeconds() + 3 * kDay, "expired on"},
        {"no sealed delta", "plain bytes", p.bob, nowSeconds(), "not a sealed delta"},
        {"too large", std::string(LXDeltaSeal::maxSealedBytes() + 1, 'x'), p.bob, nowSeconds(),
         "larger"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the check for empty contents below speaks of this call
        // alone.
        LXDeltaSeal::Opened opened;
        Status open = LXDeltaSeal::open(c.bytes, c.opener.certificate, c.opener.key,
                                        p.acme.authorities(), c.at, &opened);
        ASSERT_FALSE(open.ok()) << c.what;
        EXPECT_NE(open.message().find(c.cause), std::string::npos)
            << c.what << ": " << open.message();
        EXPECT_TRUE(opened.contents.empty()) << c.what;
    }
}

TEST(DeltaSeal, OnlyTheSignersOwnKeySeals) {
    Pools p;
    std::string bytes;
    // Alice's certificate comes with Bob's key. The mismatch is refused when sealing, before any
    // bytes could go out in her name.
    EXPECT_FALSE(
        LXDeltaSeal::seal(kContents, p.alice.certificate, p.bob.key, p.bob.certificate, &bytes)
            .ok());
}
