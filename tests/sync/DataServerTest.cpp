// The data server: one int per connection, logged; a taken port ends it.
#include "SyncTestSupport.h"

#include "sync/Q3DataServer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace synctest;

namespace {

// Drives Q3DataServer over real TCP connections on this machine and judges it by what it prints.
// Servers are made on port 0, so the system picks a free port, which port() then reports. A thread
// calls listen(), which takes one connection per call, while sendRaw plays the client from the
// test's own thread. Standard output is captured around these steps, and the bound address is
// looked up in the kernel's socket table.
void sendRaw(uint16_t port, const std::vector<uint8_t>& bytes) {
    Ref<LXSocket> s = LXSocket::socket();
    s->setTimeoutSeconds(10);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(s->connect_port(S("127.0.0.1"), port));
    if (bytes.empty()) return; // closes without sending
    ASSERT_TRUE(s->sendBytes_length(bytes.data(), bytes.size()));
    // The server closes the connection once it has read its number.
    EXPECT_EQ(s->readInt(), 0);
}

TEST(DataServerTest, LogsOneNumberPerConnection) {
    Ref<Q3DataServer> server = Q3DataServer::alloc()->initWithPort(0);
    ASSERT_TRUE(server->server());
    uint16_t port = server->port();
    // Capturing starts before the thread does and ends after join(), so no line from listen() is
    // lost.
    testing::internal::CaptureStdout();
    std::thread serving([&] {
        // Each thread needs an autorelease pool of its own.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        // The count must match the sendRaw calls below: one listen() too many would wait for a
        // client that never comes, and join() with it.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(server->listen());
    });
    // The number travels with its lowest byte first: 2A 00 00 00 is 42, and 07 01 00 00 is 7 + 256
    // = 263.
    sendRaw(port, {0x2A, 0x00, 0x00, 0x00});
    sendRaw(port, {0x07, 0x01, 0x00, 0x00});
    // A client that closes without sending still counts as a connection and is logged as 0.
    sendRaw(port, {});
    serving.join();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("data server -- listening"), std::string::npos);
    size_t first = log.find("data server -- received: 42");
    size_t second = log.find("data server -- received: 263");
    size_t third = log.find("data server -- received: 0");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // npos is the largest size_t, so the comparison above would also hold if the third line were
    // missing; hence this separate check.
    EXPECT_NE(third, std::string::npos);
}

TEST(DataServerTest, TakenPortLeavesNoServer) {
    Ref<Q3DataServer> first = Q3DataServer::alloc()->initWithPort(0);
    ASSERT_TRUE(first->server());
    testing::internal::CaptureStdout();
    // The first server is still alive and holds the port, so this bind has to fail.
    Ref<Q3DataServer> second = Q3DataServer::alloc()->initWithPort(first->port());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("bind() failed: "), std::string::npos);
    EXPECT_NE(log.find("could not initiate data server socket"), std::string::npos);
    EXPECT_FALSE(second->listen());
}

// The local address of the listening TCP socket on the port, as the kernel
// lists it ("0100007F" is 127.0.0.1), or "" when none is listed.
std::string listeningAddress(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[8];
    // Four hex digits and the closing zero fit in the 8 bytes; port 8080 becomes "1F90".
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. The local field reads like "0100007F:1F90": 8 digits of
        // address, a colon and 4 of port make 13, with the port at offset 9.
        if (state == "0A" && local.size() == 13 && local.substr(9) == wanted)
            return local.substr(0, 8);
    }
    return "";
}

// A service that only logs has no business listening beyond this machine.
TEST(DataServerTest, ListensOnLoopbackUnlessTheSettingNamesAnotherAddress) {
    EXPECT_STREQ(Settings::dataAddress()->UTF8String(), "127.0.0.1");
    Ref<Q3DataServer> loopback = Q3DataServer::alloc()->initWithPort(0);
    ASSERT_TRUE(loopback->server());
    EXPECT_EQ(listeningAddress(loopback->port()), "0100007F");

    Ref<Q3DataServer> everywhere = Q3DataServer::alloc()->initWithAddress_port(S("0.0.0.0"), 0);
    ASSERT_TRUE(everywhere->server());
    EXPECT_EQ(listeningAddress(everywhere->port()), "00000000");

    testing::internal::CaptureStdout();
    // Not a plain address, so no socket is made. The init still returns an object, and server() is
    // what tells the failure.
    Ref<Q3DataServer> nowhere = Q3DataServer::alloc()->initWithAddress_port(S("localhost:1"), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(nowhere->server());
    EXPECT_NE(log.find("could not initiate data server socket"), std::string::npos) << log;
}

TEST(DataServerTest, StopEndsAWaitingServer) {
    Ref<Q3DataServer> server = Q3DataServer::alloc()->initWithPort(0);
    std::thread serving([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        while (server->listen()) {
        }
    });
    // Gives the thread time to reach listen(), so that stop() meets a server that is already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->stop();
    // Returns only once listen() has answered false; if stop() did not wake it, the test would
    // hang here.
    serving.join();
}

} // namespace
