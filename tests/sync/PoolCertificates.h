// Pools of certificates for the tests of the secure protocol: a pool's
// authority made afresh, members (a key pair and a certificate naming their
// unique id) and relays issued by it, and a member's requests on a secure
// connection written out by hand.
#pragma once

#include "SyncTestSupport.h"

#include "sync/LXCertificate.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXPrivateKey.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTLSStream.h"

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

// A member's secure connection to the relay on 127.0.0.1, welcomed by it;
// nothing when it was refused (why in failure).
inline Ref<LXSocket> connectSecure(uint16_t port, const Holder& member,
                                   const std::vector<LXCertificate>& authorities,
                                   std::string* failure = nullptr) {
    LXTLSContext context;
    Status made =
        LXTLSContext::client(member.certificate, member.key, authorities, "127.0.0.1", &context);
    Ref<LXSocket> s = LXSocket::socket();
    s->setTimeoutSeconds(10);
    if (made.ok() && !s->connect_port(NSSTR("127.0.0.1"), port)) made = Status::Error("no relay");
    if (made.ok()) made = s->startTLS(context);
    int32_t greeting = made.ok() ? s->readInt() : 0;
    if (made.ok() && greeting != LXRelay::kWelcome) {
        const char* refusal = LXRelay::refusalText(greeting);
        made = Status::Error(refusal                       ? refusal
                             : s->tls()->failure().empty() ? "not welcomed"
                                                           : s->tls()->failure());
    }
    if (failure) *failure = made.message();
    return made.ok() ? s : Ref<LXSocket>();
}

// A post on the connection; the relay's answer.
inline int32_t postOn(LXSocket* s, const std::string& addressee, LXDelta* d) {
    s->sendInt(1);
    s->sendString(S(addressee));
    s->sendObject(d);
    return s->readInt();
}

inline int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}
constexpr int64_t kDay = 24 * 3600;

} // namespace synctest
