// Mutual TLS 1.3 between a relay and the pool's members on loopback: both
// sides learn who the other is; strangers, other pools, expired
// certificates and the wrong relay are refused, with the cause in words.
#include "PoolCertificates.h"

#include "foundation/NSConstantString.h"
#include "foundation/NSString.h"
#include "sync/LXSocket.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTLSStream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

using namespace synctest;

namespace {

// A listening loopback socket whose accepted connection handshakes as the
// relay in a thread of its own and answers a member with its unique id.
class TLSServer {
public:
    // The socket listens from construction on, so a client may connect before the thread started
    // by serveOne() has reached accept; the connection waits in the backlog.
    explicit TLSServer(const LXTLSContext& context) : context_(context) {
        listener_ = LXSocket::socket();
        EXPECT_TRUE(listener_->bindToPort(0));
        EXPECT_TRUE(listener_->listen(4));
    }
    // Destroying a std::thread that is still joinable ends the program.
    ~TLSServer() { join(); }
    uint16_t port() const { return listener_->localPort(); }
    // Serves the next connection.
    void serveOne() {
        // Waits for the previous connection first: assigning to a joinable std::thread ends the
        // program, and both rounds write failure_.
        join();
        thread_ = std::thread([this] {
            Ref<LXSocket> connection = listener_->accept();
            if (!connection) return;
            connection->setTimeoutSeconds(10);
            Status shaken = connection->startTLS(context_);
            // Stored before the early return, so a refused handshake leaves its cause for
            // failure().
            failure_ = shaken.ok() ? "" : shaken.message();
            if (!shaken.ok()) return;
            // The relay speaks first, as the relay does: a refused client
            // reads the cause instead of having its bytes reset.
            std::string id = connection->tls()->peerCertificate().uniqueId();
            (void)connection->sendString(NSString::stringWithStdString(id));
            (void)connection->readInt();
        });
    }
    // Why the last handshake failed on this side; empty when it held.
    std::string failure() {
        // The thread writes failure_ without a lock; joining it first makes the read safe from a
        // race and ensures the handshake is over. The call can therefore block until the client
        // has answered, gone away or run into the timeout.
        join();
        return failure_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    LXTLSContext context_;
    Ref<LXSocket> listener_;
    std::thread thread_;
    std::string failure_;
};

// Reports a failed context with EXPECT, because a fatal assertion cannot be used in a function
// that returns a value.
LXTLSContext serverContext(const Holder& relay, const std::vector<LXCertificate>& authorities) {
    LXTLSContext context;
    Status made = LXTLSContext::server(relay.certificate, relay.key, authorities, &context);
    EXPECT_TRUE(made.ok()) << made.message();
    return context;
}

LXTLSContext clientContext(const Holder& member, const std::vector<LXCertificate>& authorities,
                           const std::string& host = "127.0.0.1") {
    LXTLSContext context;
    Status made = LXTLSContext::client(member.certificate, member.key, authorities, host, &context);
    EXPECT_TRUE(made.ok()) << made.message();
    return context;
}

struct Outcome {
    std::string answer;  // what the relay answered
    std::string failure; // why the client failed
    bool resumed = false;
};

// Runs one client connection from connect to answer. The integer sent at the end is what the
// server's thread waits for after its answer, so without it that thread would stay until the
// connection closed or timed out.
Outcome ask(uint16_t port, const LXTLSContext& context) {
    Outcome outcome;
    Ref<LXSocket> socket = LXSocket::socket();
    socket->setTimeoutSeconds(10);
    if (!socket->connect_port(NSSTR("127.0.0.1"), port)) return {"", "no connection"};
    Status shaken = socket->startTLS(context);
    // The client refuses the relay's certificate here, in its own handshake.
    if (!shaken.ok()) return {"", shaken.message()};
    outcome.resumed = socket->tls()->resumed();
    // In TLS 1.3 the client's handshake may finish before the relay has checked the client's
    // certificate. A refusal by the relay can therefore surface only at this first read, and the
    // cause is then taken from the stream.
    Ref<NSString> answer = socket->readString();
    if (answer)
        outcome.answer = answer->stdString();
    else
        outcome.failure = socket->tls()->failure();
    (void)socket->sendInt(1);
    return outcome;
}

} // namespace

TEST(TLS, MembersAndTheRelayKnowEachOtherAndTheNextConnectionResumes) {
    TestPool acme("Acme");
    TestPool other("Other");
    // The relay serves two pools, with a certificate of each.
    Holder acmeRelay = acme.relay();
    Holder otherRelay = other.relay();
    LXTLSContext both;
    // The authorities are listed in the opposite order to the certificates, so the two lists do
    // not correspond by position.
    ASSERT_TRUE(
        LXTLSContext::server(
            {{acmeRelay.certificate, acmeRelay.key}, {otherRelay.certificate, otherRelay.key}},
            {other.authority().certificate(), acme.authority().certificate()}, &both)
            .ok());
    TLSServer server(both);
    // One context serves both rounds of the loop. ask() makes a new socket each time, so the
    // context is all that the client carries from the first connection to the second.
    LXTLSContext jan = clientContext(acme.member("u-jan"), acme.authorities());
    for (bool again : {false, true}) {
        server.serveOne();
        Outcome outcome = ask(server.port(), jan);
        EXPECT_EQ(outcome.answer, "u-jan") << outcome.failure;
        // The first connection makes a full handshake and the second resumes it; the relay has to
        // name the member in both.
        EXPECT_EQ(outcome.resumed, again);
        EXPECT_EQ(server.failure(), "");
    }
    server.serveOne();
    // The same relay also accepts a member of its second pool, whose client trusts only that
    // pool's authorities.
    EXPECT_EQ(ask(server.port(), clientContext(other.member("u-eva"), other.authorities())).answer,
              "u-eva");
}

TEST(TLS, StrangersOtherPoolsExpiredCertificatesAndWrongRelaysAreRefused) {
    TestPool acme("Acme");
    TestPool other("Other");
    Holder relay = acme.relay("127.0.0.1");
    Holder otherRelay = other.relay("127.0.0.1");
    // The stranger presents an authority's own certificate and key as if they were a member's.
    Holder stranger{other.authority().certificate(), other.authority().key()};
    // relaySays and clientSays are looked for as parts of the messages, so the wording around them
    // may change without breaking the table.
    struct Case {
        const char* what;
        Holder relay;
        LXTLSContext client;
        std::string relaySays;  // in the relay's failure
        std::string clientSays; // in the client's
    } cases[] = {
        {"a member of another pool", relay,
         clientContext(other.member("u-eva"), acme.authorities()),
         "not issued by this pool's authority", "not of a pool it serves"},
        {"a self-made authority", relay, clientContext(stranger, acme.authorities()),
         "not issued by this pool's authority", "refused this user's certificate"},
        {"an expired member", relay,
         clientContext(acme.member("u-old", 1, nowSeconds() - 3 * kDay), acme.authorities()),
         "expired on", "it has expired"},
        {"a relay for another host", relay,
         clientContext(acme.member("u-jan"), acme.authorities(), "relay.example.org"), "",
         "the relay's certificate: issued for another host"},
        {"a relay of another pool", otherRelay,
         clientContext(acme.member("u-jan"), acme.authorities()), "",
         "the relay's certificate: not issued by this pool's authority"},
    };
    // A new server and context for each case, so that no handshake can lean on one from the case
    // before.
    for (const Case& c : cases) {
        // Each relay serves its own pool.
        TLSServer server(serverContext(c.relay, c.relay.certificate == relay.certificate
                                                    ? acme.authorities()
                                                    : other.authorities()));
        server.serveOne();
        Outcome outcome = ask(server.port(), c.client);
        EXPECT_EQ(outcome.answer, "") << c.what;
        // ask() puts the cause in the same field whether the handshake or the first read failed,
        // so it does not matter here when the refusal reached the client.
        EXPECT_NE(outcome.failure.find(c.clientSays), std::string::npos)
            << c.what << ": " << outcome.failure;
        std::string relaySaid = server.failure();
        // Both sides have to notice: also when it is the client that turns the relay down, the
        // relay's handshake must end with a cause.
        EXPECT_FALSE(relaySaid.empty()) << c.what;
        EXPECT_NE(relaySaid.find(c.relaySays), std::string::npos) << c.what << ": " << relaySaid;
    }
}

TEST(TLS, AClientWithoutCertificateIsRefused) {
    TestPool acme("Acme");
    TLSServer server(serverContext(acme.relay(), acme.authorities()));
    server.serveOne();
    Ref<LXSocket> socket = LXSocket::socket();
    ASSERT_TRUE(socket->connect_port(NSSTR("127.0.0.1"), server.port()));
    // Plain OpenSSL is used to get a client without a certificate. By default such a client does
    // not verify the server either, so a failure cannot come from its distrust of the relay.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    // SSL_set_fd only borrows the descriptor; freeing ssl does not close it, and it stays with the
    // socket.
    SSL_set_fd(ssl, socket->descriptor());
    char byte = 0;
    // SSL_connect alone may succeed, because the relay can refuse the missing certificate after
    // the client has finished its part. Only a byte that arrives would prove that the client was
    // let in.
    bool read = SSL_connect(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
    EXPECT_FALSE(read);
    EXPECT_NE(server.failure().find("no certificate of the pool"), std::string::npos)
        << server.failure();
}
