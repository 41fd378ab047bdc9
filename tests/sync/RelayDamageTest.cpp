// The relay's request handling fed with damaged requests: random bytes and
// real posts with bytes flipped, read to their end. Nothing may crash it,
// nothing damaged may be stored, and it serves normally afterwards.
#include "SyncTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableData.h"

#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace synctest;

namespace {

void putInt(std::vector<uint8_t>* out, int32_t v) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

// A post as the wire carries it, on a connection without key.
std::vector<uint8_t> postBytes(LXDelta* d) {
    std::vector<uint8_t> out;
    putInt(&out, 1);
    std::string uid = d->addressee()->uniqueId()->stdString();
    putInt(&out, static_cast<int32_t>(uid.size()));
    out.insert(out.end(), uid.begin(), uid.end());
    out.push_back(0);
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(d);
    putInt(&out, static_cast<int32_t>(archive->length()));
    out.insert(out.end(), archive->bytes(), archive->bytes() + archive->length());
    return out;
}

// Serves one connection that carries exactly these bytes, then ends.
// Whether the relay answered 1.
bool serve(LXRelay* relay, const std::vector<uint8_t>& bytes) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fds[1], bytes.data() + at, bytes.size() - at, 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<LXSocket> connection = LXSocket::alloc()->initWithCSocket(fds[0]);
        connection->setTimeoutSeconds(2);
        int32_t command = connection->readInt();
        if (command == 1)
            relay->processIncoming(connection);
        else if (command == 2)
            relay->processOutgoing(connection);
    }
    uint8_t answer[4] = {};
    bool acknowledged = recv(fds[1], answer, 4, MSG_WAITALL) == 4 && answer[0] == 1 &&
                        answer[1] == 0 && answer[2] == 0 && answer[3] == 0;
    close(fds[1]);
    return acknowledged;
}

TEST(RelayDamageTest, DamagedRequestsAreRefusedAndServiceGoesOn) {
    TempDir dir;
    // Request bytes fit comfortably in the pair's buffer: the relay reads
    // them after they were written.
    Ref<LXRelay> relay = LXRelay::alloc()->initWithContainerName(S(dir / "_relay_"));
    Ref<LXUser> jan = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva = user("Eva Dvorak/IT/Acme-2.5-2");
    std::vector<uint8_t> valid = postBytes(delta("intact", jan, eva));
    ASSERT_TRUE(serve(relay, valid));

    std::mt19937 random(20081221);
    uint32_t acknowledged = 1;
    testing::internal::CaptureStdout(); // the relay logs every request
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes;
        if (round % 2) {
            // Random bytes, sometimes after a real command.
            size_t n = random() % 64;
            if (round % 4 == 1) putInt(&bytes, 1 + static_cast<int32_t>(random() % 2));
            for (size_t i = 0; i < n; ++i)
                bytes.push_back(static_cast<uint8_t>(random()));
        } else {
            // A real post with a few bytes flipped, or cut short.
            bytes = valid;
            int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f)
                bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1 + random() % 255);
            if (round % 8 == 0) bytes.resize(random() % bytes.size());
        }
        if (serve(relay, bytes)) ++acknowledged;
    }

    (void)testing::internal::GetCapturedStdout();
    // Whatever was acknowledged is a whole delta that can be fetched; the
    // relay still serves.
    EXPECT_LE(relay->waitingFor(S("2.5-2")), acknowledged);

    ASSERT_TRUE(serve(relay, postBytes(delta("after", jan, eva))));
    EXPECT_GE(relay->waitingFor(S("2.5-2")), 2u);
}

} // namespace
