// Pools of certificates for the tests of the secure protocol: a pool's
// authority made afresh, and members (a key pair and a certificate naming
// their unique id) and relays issued by it.
#pragma once

#include "sync/LXCertificate.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXPrivateKey.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace synctest {

// A certificate and its key: a member of a pool, or a relay.
struct Holder {
    LXCertificate certificate;
    LXPrivateKey key;
    std::string uniqueId() const { return certificate.uniqueId(); }
};

class TestPool {
public:
    explicit TestPool(const std::string& name, int days = 30) {
        Status made = LXPoolAuthority::create(name, days, &authority_);
        EXPECT_TRUE(made.ok()) << made.message();
    }
    const LXPoolAuthority& authority() const { return authority_; }
    std::vector<LXCertificate> authorities() const { return {authority_.certificate()}; }

    // From: the start of validity, seconds since 1970 (0: now).
    Holder member(const std::string& uniqueId, int days = 30, int64_t from = 0) const {
        Holder h;
        EXPECT_TRUE(LXPrivateKey::generate(&h.key).ok());
        Status issued =
            authority_.issueUserCertificate(uniqueId, h.key, days, &h.certificate, from);
        EXPECT_TRUE(issued.ok()) << issued.message();
        return h;
    }
    Holder relay(const std::string& host = "127.0.0.1", int days = 30) const {
        Holder h;
        EXPECT_TRUE(LXPrivateKey::generate(&h.key).ok());
        Status issued = authority_.issueRelayCertificate(host, h.key, days, &h.certificate);
        EXPECT_TRUE(issued.ok()) << issued.message();
        return h;
    }

private:
    LXPoolAuthority authority_;
};

inline int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}
constexpr int64_t kDay = 24 * 3600;

} // namespace synctest
