// The relay fed with damaged requests on loopback: random bytes and real
// posts with bytes flipped, each ended by its sender. Nothing may crash it,
// nothing damaged may be stored, and it serves normally afterwards.
#include "SyncTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace synctest;

namespace {

// One connection to the relay that carries exactly these bytes and then
// ends its sending side. Whether the relay answered 1.
bool serve(uint16_t port, const std::vector<uint8_t>& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    uint8_t answer[4] = {};
    bool acknowledged = recv(fd, answer, 4, MSG_WAITALL) == 4 && answer[0] == 1 && answer[1] == 0 &&
                        answer[2] == 0 && answer[3] == 0;
    close(fd);
    return acknowledged;
}

TEST(RelayDamageTest, DamagedRequestsAreRefusedAndServiceGoesOn) {
    TempDir dir;
    RelayThread relay(dir / "_relay_");
    ASSERT_TRUE(relay.ok());
    Ref<LXUser> jan = user("Jan Novak/Sales/Acme-1.5-1");
    Ref<LXUser> eva = user("Eva Dvorak/IT/Acme-2.5-2");
    std::vector<uint8_t> valid = postBytes(delta("intact", jan, eva));
    ASSERT_TRUE(serve(relay.port(), valid));

    std::mt19937 random(20081221);
    uint32_t acknowledged = 1;
    testing::internal::CaptureStdout(); // the relay logs every request
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes;
        if (round % 2) {
            // Random bytes, sometimes after a real command.
            size_t n = random() % 64;
            if (round % 4 == 1) bytes = {static_cast<uint8_t>(1 + random() % 2), 0, 0, 0};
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
        if (serve(relay.port(), bytes)) ++acknowledged;
    }

    (void)testing::internal::GetCapturedStdout();
    // Whatever was acknowledged is a whole delta that can be fetched; the
    // relay still serves.
    EXPECT_LE(relay.relay()->waitingFor(S("2.5-2")), acknowledged);

    ASSERT_TRUE(serve(relay.port(), postBytes(delta("after", jan, eva))));
    EXPECT_GE(relay.relay()->waitingFor(S("2.5-2")), 2u);
}

} // namespace
