// The socket's units byte for byte, over a connected pair of descriptors,
// and its behaviour with peers that close early or announce too much.
#include "SyncTestSupport.h"

#include "foundation/NSData.h"
#include "foundation/NSMutableData.h"

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace synctest;

namespace {

// One end wrapped in an LXSocket, the other kept as a raw descriptor to see
// and make the exact bytes.
class SocketPair : public ::testing::Test {
protected:
    // socketpair gives two connected stream descriptors without a port or a listener. The first
    // goes to the LXSocket and the fixture never closes it itself; the second stays in peer_ for
    // the raw reads and writes.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        socket_ = LXSocket::alloc()->initWithCSocket(fds[0]);
        // Bounds the reads on socket_, so a test whose bytes never come fails after five seconds
        // instead of hanging.
        socket_->setTimeoutSeconds(5);
        peer_ = fds[1];
    }
    void TearDown() override {
        // closePeer() leaves -1 behind, so a descriptor it has already closed is not closed a
        // second time, when its number may belong to something else.
        if (peer_ >= 0) close(peer_);
    }
    // Loops because recv on a stream may hand over fewer bytes than asked for. peer_ has no
    // timeout of its own, so n must not exceed what the socket has sent or will send. When the
    // other end closes or recv fails, the result is shorter than n and the caller's comparison
    // shows what did arrive.
    std::vector<uint8_t> peerRead(size_t n) {
        std::vector<uint8_t> out(n);
        size_t have = 0;
        while (have < n) {
            ssize_t r = recv(peer_, out.data() + have, n - have, 0);
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        out.resize(have);
        return out;
    }
    void peerWrite(const std::vector<uint8_t>& bytes) {
        // A fatal assertion needs a void function and leaves only this helper; the calling test
        // runs on.
        ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void closePeer() {
        close(peer_);
        peer_ = -1;
    }
    Ref<LXSocket> socket_;
    int peer_ = -1;
};

TEST_F(SocketPair, IntegerUnitsAreLittleEndian) {
    struct Case {
        int32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1, {0x01, 0x00, 0x00, 0x00}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {42, {0x2A, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
    };
    // Each value makes three trips: out through sendInt, out through sendLong, which also takes
    // four bytes here, and back in from the same bytes through readInt. For 0x12345678 the lowest
    // byte, 0x78, travels first.
    for (const Case& c : cases) {
        ASSERT_TRUE(socket_->sendInt(c.value));
        EXPECT_EQ(peerRead(4), c.bytes) << c.value;
        ASSERT_TRUE(socket_->sendLong(c.value));
        EXPECT_EQ(peerRead(4), c.bytes) << c.value;
        peerWrite(c.bytes);
        EXPECT_EQ(socket_->readInt(), c.value);
    }
    // As 16 bits, -2 is 0xFFFE, so 0xFE goes out before 0xFF.
    ASSERT_TRUE(socket_->sendShort(-2));
    EXPECT_EQ(peerRead(2), (std::vector<uint8_t>{0xFE, 0xFF}));
    peerWrite({0xFE, 0xFF});
    EXPECT_EQ(socket_->readShort(), -2); // sign-extended
}

TEST_F(SocketPair, StringUnitCountsUtf8BytesAndEndsWithZero) {
    ASSERT_TRUE(socket_->sendString(S("abc")));
    // The unit is a four-byte length, the text and a closing zero that the length does not count:
    // 4 + 3 + 1 = 8 bytes.
    EXPECT_EQ(peerRead(8), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c', 0}));
    // One letter of two UTF-8 bytes: announced one byte more than characters.
    ASSERT_TRUE(socket_->sendString(S("a\xC4\x8D")));
    EXPECT_EQ(peerRead(8), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 0xC4, 0x8D, 0}));

    // Five bytes are announced and the closing zero follows them, ten bytes in all. The result
    // stops at the inner zero, yet "cd" and the last zero must still be taken off the stream, or
    // the next readString would start on them and misread its length.
    peerWrite({5, 0, 0, 0, 'a', 'b', 0, 'c', 'd', 0});
    Ref<NSString> cut = socket_->readString();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->stdString(), "ab"); // cut at the zero byte

    // A peer that does not end the unit with its zero byte.
    peerWrite({2, 0, 0, 0, 'x', 'y', 'z'});
    // Here 'z' stands where the zero belongs. The text is made of the two announced bytes alone,
    // so 'z' neither joins it nor makes the read fail.
    Ref<NSString> unterminated = socket_->readString();
    ASSERT_TRUE(unterminated);
    EXPECT_EQ(unterminated->stdString(), "xy");
}

// A connected loopback pair: the client with clientKey, the accepted side
// with the listening socket's key.
struct Loopback {
    // One thread can play both ends: the kernel completes a connection in the listen backlog, so
    // connect_port returns before accept is called. A null key makes a plain socket. The EXPECT
    // forms are used because a fatal gtest assertion cannot stand in a constructor.
    Loopback(NSString* clientKey, NSString* serverKey) {
        Ref<LXSocket> listener =
            serverKey ? LXSocket::socketWithEncryptionKey(serverKey) : LXSocket::socket();
        // Port 0 lets the system pick a free port, which localPort() then reports to the client.
        EXPECT_TRUE(listener->bindToPort(0));
        EXPECT_TRUE(listener->listen(1));
        client = clientKey ? LXSocket::socketWithEncryptionKey(clientKey) : LXSocket::socket();
        EXPECT_TRUE(client->connect_port(NSSTR("127.0.0.1"), listener->localPort()));
        server = listener->accept();
        EXPECT_TRUE(server);
        client->setTimeoutSeconds(5);
        server->setTimeoutSeconds(5);
    }
    Ref<LXSocket> client;
    Ref<LXSocket> server;
};

// Null and empty data both come out as an empty vector, so a comparison through this helper cannot
// tell them apart.
std::vector<uint8_t> bytesOf(NSData* d) {
    return d ? std::vector<uint8_t>(d->bytes(), d->bytes() + d->length()) : std::vector<uint8_t>();
}

// sendData enciphers the bytes in place, in the object it is given. A caller that still needs the
// plain bytes has to keep a copy, as original does here.
TEST(SocketKeys, DataArrivesDecipheredAndTheSendersObjectStaysEnciphered) {
    Loopback link(S("Wq7mXn4"), S("Wq7mXn4"));
    std::vector<uint8_t> original = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};
    Ref<NSMutableData> data = NSMutableData::dataWithBytes_length(original.data(), 9);
    ASSERT_TRUE(link.client->sendData(data));
    EXPECT_EQ(bytesOf(link.server->readData()), original);
    // The expected wire form is made by running the same cipher over a copy of the plain bytes.
    std::vector<uint8_t> enciphered = original;
    NSData::cipher(enciphered.data(), enciphered.size(), S("Wq7mXn4"));
    EXPECT_EQ(bytesOf(data), enciphered);
    // With a cipher that changed nothing, both comparisons above would hold as well; this one
    // rules that out.
    EXPECT_NE(enciphered, original);
}

TEST(SocketKeys, OnlyDataIsEnciphered) {
    Loopback link(S("Wq7mXn4"), nullptr); // the reader sees the raw wire
    ASSERT_TRUE(link.client->sendInt(7));
    ASSERT_TRUE(link.client->sendString(S("uid")));
    std::vector<uint8_t> original = {10, 20, 30};
    ASSERT_TRUE(link.client->sendData(NSMutableData::dataWithBytes_length(original.data(), 3)));
    // The reads follow the order of the sends, since an integer is only its four bytes and nothing
    // on the wire tells one kind of unit from another.
    EXPECT_EQ(link.server->readInt(), 7);
    EXPECT_EQ(link.server->readString()->stdString(), "uid");
    std::vector<uint8_t> expected = original;
    NSData::cipher(expected.data(), expected.size(), S("Wq7mXn4"));
    // The reader has no key, so it gets the data still enciphered, while the integer and the
    // string before it arrived plain.
    EXPECT_EQ(bytesOf(link.server->readData()), expected);
}

TEST(SocketKeys, ObjectsTravelAsTheirArchive) {
    Loopback link(S("Wq7mXn4"), S("Wq7mXn4"));
    Ref<LXUser> from = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> to = user("Eva Dvorak/IT/Acme-2.5-2");
    ASSERT_TRUE(link.client->sendObject(delta("first", from, to)));
    Ref<NSObject> o = link.server->readObject();
    // d is a plain pointer into the object that o holds, so o has to stay in scope for as long as
    // d is used.
    auto* d = as<LXDelta>(o.get());
    ASSERT_TRUE(d);
    EXPECT_EQ(labelOf(d), "first");
    // The users are rebuilt from the archive as new objects, hence isEqual instead of a comparison
    // of pointers.
    EXPECT_TRUE(d->sender()->isEqual(from));
    EXPECT_TRUE(d->addressee()->isEqual(to));
}

TEST_F(SocketPair, EmptyDataReadsBackAsNothing) {
    ASSERT_TRUE(socket_->sendData(NSData::data()));
    // Unlike a string, data has no closing zero: an empty unit is its length alone.
    EXPECT_EQ(peerRead(4), (std::vector<uint8_t>{0, 0, 0, 0}));
    peerWrite({0, 0, 0, 0});
    // Empty data and a failed read give the caller the same null result.
    EXPECT_FALSE(socket_->readData());
}

TEST_F(SocketPair, PeerClosingHalfwayFailsTheReadAndLaterReads) {
    peerWrite({10, 0, 0, 0, 1, 2, 3, 4, 5}); // five of ten announced bytes
    closePeer();
    EXPECT_FALSE(socket_->readData());
    // A failed readInt returns 0, which is also what a zero sent by the peer reads as, so the
    // value alone does not show the failure.
    EXPECT_EQ(socket_->readInt(), 0);
    EXPECT_FALSE(socket_->readString());
}

// Read low byte first, the claims are -1, 2130706432 (0x7F000000) and -2147483647 (0x80000001). No
// payload follows them and the peer stays open, so a read that accepted such a length would wait
// for bytes that never come.
TEST_F(SocketPair, AnnouncedLengthsOutOfBoundsFailWithoutWaiting) {
    // Negative, and above the message limit: refused at the length.
    const std::vector<std::vector<uint8_t>> claims = {
        {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x7F}, {0x01, 0x00, 0x00, 0x80}};
    for (const auto& claim : claims) {
        peerWrite(claim);
        EXPECT_FALSE(socket_->readData());
        peerWrite(claim);
        EXPECT_FALSE(socket_->readString());
    }
}

TEST_F(SocketPair, LargeDataArrivesWholeFromManyPieces) {
    // The pattern i * 7 modulo 256 repeats only every 256 bytes, so a piece of 999 bytes that was
    // lost or swapped would show in the comparison.
    std::vector<uint8_t> payload(10000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    // The unit has 4 + 10000 bytes and goes out as ten pieces of 999 and a last one of 14. The
    // short sleep between them lets the reader run dry in the middle of the unit, so it has to
    // gather the data over several receives.
    std::thread writer([this, &payload] {
        std::vector<uint8_t> unit = {0x10, 0x27, 0, 0}; // 10000
        unit.insert(unit.end(), payload.begin(), payload.end());
        for (size_t at = 0; at < unit.size(); at += 999) {
            size_t n = std::min<size_t>(999, unit.size() - at);
            send(peer_, unit.data() + at, n, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Ref<NSData> got = socket_->readData();
    writer.join();
    EXPECT_EQ(bytesOf(got), payload);
}

TEST_F(SocketPair, SilentPeerTimesOut) {
    socket_->setTimeoutSeconds(1);
    EXPECT_EQ(socket_->readInt(), 0);
    EXPECT_FALSE(socket_->readObject());
}

TEST_F(SocketPair, APeerDrippingAUnitFailsItAtItsDeadline) {
    socket_->setTimeoutSeconds(1);
    // Each byte comes well within the timeout, the unit as a whole does not.
    std::atomic<bool> stop{false};
    // Forty bytes at 200 ms each would take about eight seconds, and only about five of them fit
    // into the one second allowed. A timeout that started afresh with each byte would never fire
    // here, so the read fails only if its deadline covers the unit as a whole.
    std::thread dripper([&] {
        uint8_t head[4] = {40, 0, 0, 0};
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test program.
        send(peer_, head, 4, MSG_NOSIGNAL);
        for (int i = 0; i < 40 && !stop; ++i) {
            uint8_t byte = static_cast<uint8_t>(i);
            if (send(peer_, &byte, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_FALSE(socket_->readData());
    // Without this the join would sit through the rest of the forty bytes.
    stop = true;
    dripper.join();
}

TEST_F(SocketPair, GarbageDataIsNoObject) {
    // The unit itself is well formed, four bytes announced and four sent, so what fails is the
    // decoding of its content.
    peerWrite({4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_FALSE(socket_->readObject());
}

TEST_F(SocketPair, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
    closePeer();
    std::vector<uint8_t> big(1 << 20, 1);
    bool ok = true;
    // By default a write to a closed stream raises SIGPIPE, which ends the process, so getting
    // past this loop is half of the test. It stops at the first send that fails and tries at most
    // four times 1 MiB.
    for (int i = 0; i < 4 && ok; ++i)
        ok = socket_->sendData(NSMutableData::dataWithBytes_length(big.data(), 1 << 20));
    EXPECT_FALSE(ok);
}

TEST(SocketNames, ResolvesAndConnectsOnLoopbackOnly) {
    Ref<LXSocket> s = LXSocket::socket();
    Ref<NSString> dotted = s->resolveHostName(S("127.0.0.1"));
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->stdString(), "127.0.0.1");
    Ref<NSString> local = s->resolveHostName(S("localhost"));
    ASSERT_TRUE(local);
    // Some systems map localhost to another address of the 127 block. rfind with position 0
    // matches at the very start only.
    EXPECT_EQ(local->stdString().rfind("127.", 0), 0u);
    // The top-level name "invalid" is reserved and never resolves.
    EXPECT_FALSE(s->resolveHostName(S("no-such-host.invalid")));
    EXPECT_FALSE(s->connect_port(S("no-such-host.invalid"), 1));

    // A port nobody listens on: bound and released again to find one.
    Ref<LXSocket> probe = LXSocket::socket();
    ASSERT_TRUE(probe->bindToPort(0));
    uint16_t port = probe->localPort();
    probe->close();
    EXPECT_FALSE(LXSocket::socket()->connect_port(S("127.0.0.1"), port));
}

TEST(SocketNames, BindingATakenPortFailsWithTheLogLine) {
    Ref<LXSocket> first = LXSocket::socket();
    ASSERT_TRUE(first->bindToPort(0));
    // Listening makes the port firmly taken: on Linux two sockets that both allow address reuse
    // may share a port as long as neither of them listens.
    ASSERT_TRUE(first->listen(1));
    Ref<LXSocket> second = LXSocket::socket();
    // The log goes to standard output, so the capture has to surround the failing bind.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second->bindToPort(first->localPort()));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("bind() failed: "), std::string::npos) << log;
    // The failed bind also leaves the socket unusable; another attempt needs a new one.
    EXPECT_FALSE(second->isValid());
}

} // namespace
