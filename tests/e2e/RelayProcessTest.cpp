// The relay program as a process: its command line, restarts, SIGKILL in
// the middle of posts, and hostile clients.
#include "E2eSupport.h"
#include "store/LXContainer.h"

#include <atomic>
#include <functional>
#include <set>

using namespace e2e;

namespace {

// The deltas a copy of the pair at base alone holds, read by a container
// elsewhere, as a reader of the written format sees them.
uint32_t deltasInPairAlone(const std::string& base) {
    char pattern[] = "/tmp/qel-e2e-pair-XXXXXX";
    std::string scratch = mkdtemp(pattern);
    // The journal is left out on purpose: a delta that exists only there will be missing from the
    // count. The relay should have ended before this, so that the two files belong together.
    std::filesystem::copy_file(base + ".qci", scratch + "/copy.qci");
    std::filesystem::copy_file(base + ".qcd", scratch + "/copy.qcd");
    uint32_t count = 0;
    {
        // The inner scope releases the container before its directory is removed.
        Ref<LXContainer> copy =
            LXContainer::containerWithName(NSString::stringWithStdString(scratch + "/copy"));
        count = copy->count(LXDelta::classObject());
    }
    std::filesystem::remove_all(scratch);
    return count;
}

TEST(RelayProgram, CommandLine) {
    char pattern[] = "/tmp/qel-e2e-cli-XXXXXX";
    std::string dir = mkdtemp(pattern);
    Result help = runProgram(QEL_RELAY_PROGRAM, {"--help"}, dir, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: relay [--port N]"), std::string::npos) << help.out;
    // The values lie just outside the valid ports on both sides (0 and 65536) or are not a port
    // number at all.
    for (const char* bad : {"0", "65536", "x", "-1"}) {
        Result r = runProgram(QEL_RELAY_PROGRAM, {"--port", bad}, dir, {});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("bad port"), std::string::npos) << r.err;
    }
    EXPECT_EQ(runProgram(QEL_RELAY_PROGRAM, {"--verbose"}, dir, {}).status, 2);
    std::filesystem::remove_all(dir);
}

TEST(RelayProgram, SigintAndSigtermEndItInOrder) {
    for (int signal : {SIGINT, SIGTERM}) {
        RelayProcess relay;
        ASSERT_TRUE(relay.accepting());
        ASSERT_TRUE(post(relay.port(), labelledDelta("kept", "u-eva")));
        // A handled signal ends in 0. A process killed by it would give 128 + 2 = 130 for SIGINT
        // or 128 + 15 = 143 for SIGTERM.
        EXPECT_EQ(relay.stop(signal), 0) << signal;
        // The store's pair alone holds the delta: no journal is left.
        EXPECT_FALSE(std::filesystem::exists(relay.dir() + "/_relay_.qcj")) << signal;
        EXPECT_EQ(deltasInPairAlone(relay.dir() + "/_relay_"), 1u) << signal;
        // The same directory is used again, so the delta fetched next comes from the store that
        // the first run left.
        relay.start();
        EXPECT_EQ(fetchLabels(relay.port(), "u-eva"), (std::vector<std::string>{"kept"}));
    }
}

TEST(RelayProgram, APortInUseEndsItWithFailure) {
    RelayProcess first;
    ASSERT_TRUE(first.accepting());
    char pattern[] = "/tmp/qel-e2e-second-XXXXXX";
    // The second relay gets a directory of its own, so that the port is the only thing the two
    // compete for.
    std::string dir = mkdtemp(pattern);
    Result r =
        runProgram(QEL_RELAY_PROGRAM, {"--legacy-port", std::to_string(first.port())}, dir, {});
    EXPECT_EQ(r.status, 1);
    // This message is looked for on standard output, unlike the command line errors above, which
    // come on standard error.
    EXPECT_NE(r.out.find("socket not bound"), std::string::npos) << r.out;
    std::filesystem::remove_all(dir);
}

TEST(RelayProgram, ASecondRelayInTheSameDirectoryIsRefused) {
    RelayProcess first;
    ASSERT_TRUE(first.accepting());
    // Here it is the other way round: the port is free and the directory is shared, so the start
    // can fail only over the store.
    Result second =
        runProgram(QEL_RELAY_PROGRAM, {"--legacy-port", freeLoopbackPortText()}, first.dir(), {});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("_relay_.qcd is in use by another process"), std::string::npos)
        << second.err << second.out;
    // The first goes on serving.
    ASSERT_TRUE(post(first.port(), labelledDelta("still", "u-eva")));
    EXPECT_EQ(fetchLabels(first.port(), "u-eva"), (std::vector<std::string>{"still"}));
}

TEST(RelayProgram, RestartKeepsUnfetchedDeltasInOrder) {
    RelayProcess relay;
    ASSERT_TRUE(relay.accepting());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(post(relay.port(), labelledDelta("d" + std::to_string(i), "u-eva")));
    ASSERT_TRUE(post(relay.port(), labelledDelta("other", "u-ota")));
    // Ota's delta is fetched before the restart and must not come back. Of the six posted, the log
    // therefore names five as restored.
    ASSERT_EQ(fetchLabels(relay.port(), "u-ota").size(), 1u);
    EXPECT_EQ(relay.stop(SIGTERM), 0); // orderly
    relay.start();
    ASSERT_TRUE(relay.accepting());
    EXPECT_NE(relay.log().find("5 delta(s) restored"), std::string::npos) << relay.log();
    EXPECT_EQ(fetchLabels(relay.port(), "u-eva"),
              (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
    // A fetch takes the deltas away, so a second one finds nothing.
    EXPECT_TRUE(fetchLabels(relay.port(), "u-eva").empty());
}

TEST(RelayProgram, SigkillDuringPostsLosesNothingAcknowledged) {
    RelayProcess relay;
    ASSERT_TRUE(relay.accepting());
    // Only the poster thread touches this list until join, and the main thread reads it after
    // that, so it needs no lock. Progress in the meantime is seen through the atomic count.
    std::vector<std::string> acknowledged;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        // The thread needs an autorelease pool of its own; the inner one frees the objects of each
        // post at once instead of holding up to 2000 rounds of them.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        for (int i = 0; i < 2000 && !stop; ++i) {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            std::string label = "p" + std::to_string(i);
            // A post that gets no acknowledgement ends the loop and its label is not recorded, so
            // the list holds exactly what the relay confirmed.
            if (!post(relay.port(), labelledDelta(label, "u-eva"))) break;
            acknowledged.push_back(label);
            ++count;
        }
    });
    // Waits until 40 posts are confirmed, at most about 5 seconds (1000 times 5 ms), so that the
    // kill comes with deltas stored and the poster still at work.
    for (int i = 0; i < 1000 && count < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    relay.stop(SIGKILL); // while posts run
    stop = true;
    // The join has to come before the restart, or the poster could still reach the new process and
    // blur what the old one had stored.
    poster.join();
    // With an empty list the loops below would check nothing and the test would pass without
    // meaning.
    ASSERT_GE(acknowledged.size(), 1u);

    relay.start();
    ASSERT_TRUE(relay.accepting());
    std::vector<std::string> got = fetchLabels(relay.port(), "u-eva");
    std::set<std::string> delivered(got.begin(), got.end());
    for (const std::string& label : acknowledged)
        EXPECT_TRUE(delivered.count(label)) << label << " was acknowledged but lost";
    // At most the one post in flight may arrive unacknowledged; order holds.
    EXPECT_LE(got.size(), acknowledged.size() + 1);
    // The poster sends one delta at a time, so the acknowledged labels must be the beginning of
    // what arrives: p0, p1 and so on, with no gap.
    for (size_t i = 0; i < acknowledged.size() && i < got.size(); ++i)
        EXPECT_EQ(got[i], acknowledged[i]);
}

TEST(RelayProgram, HostileClientsDoNotEndOrStallIt) {
    // The short timeout and the small message limit let the relay give up on a bad client within
    // seconds, which keeps the test quick.
    RelayProcess relay({{"QEL_IO_TIMEOUT", "1"}, {"QEL_MAX_MESSAGE", "65536"}});
    ASSERT_TRUE(relay.accepting());
    uint16_t port = relay.port();
    // Gives true when the connection was made, the bytes were sent and the relay then closed
    // without a reply. The client's own timeout of 10 seconds is longer than the relay's, so the
    // relay should be the one to end it.
    auto raw = [port](std::vector<uint8_t> bytes) {
        Ref<LXSocket> s = LXSocket::socket();
        s->setTimeoutSeconds(10);
        if (!s->connect_port(NSSTR("127.0.0.1"), port)) return false;
        if (!bytes.empty() && !s->sendBytes_length(bytes.data(), bytes.size())) return false;
        return s->readInt() == 0; // closed without an answer
    };
    std::vector<std::vector<uint8_t>> attacks = {
        {},                                                       // silence
        {0xFF, 0xFF, 0xFF, 0xFF},                                 // unknown command
        {1, 0, 0, 0, 0x00, 0x00, 0x00, 0x40},                     // a 1 GiB string
        {1, 0, 0, 0, 1, 0, 0, 0, 'u', 0, 0x00, 0x00, 0x01, 0x00}, // data above the limit
        {1, 0, 0, 0, 1, 0, 0, 0, 'u', 0, 8, 0, 0, 0, 1},          // truncated data
        {2, 0, 0, 0, 3, 0, 0, 0, 'u'},                            // truncated fetch
    };
    // The silent one first, left open while the others come.
    Ref<LXSocket> silent = LXSocket::socket();
    ASSERT_TRUE(silent->connect_port(NSSTR("127.0.0.1"), port));
    auto started = std::chrono::steady_clock::now();
    for (const auto& attack : attacks)
        EXPECT_TRUE(raw(attack));
    std::vector<uint8_t> junk(100000, 0xAB); // garbage above the limit, then close
    // The result is not checked: the relay may close while the bytes are still being sent, so the
    // send itself may fail.
    raw(junk);
    // If the relay left such clients hanging, each would wait out its 10 seconds, and two of them
    // would already reach this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(relay.running());
    ASSERT_TRUE(post(port, labelledDelta("fine", "u-eva")));
    EXPECT_EQ(fetchLabels(port, "u-eva"), (std::vector<std::string>{"fine"}));
}

TEST(RelayProgram, ItsBoundsAreTheInstallationsSettings) {
    // Bounds small enough to be reached with a few posts: 2048 for one delta and two deltas
    // waiting for a user.
    RelayProcess relay(
        {{"QEL_RELAY_MAX_DELTA", "2048"}, {"QEL_RELAY_USER_DELTAS", "2"}, {"QEL_IO_TIMEOUT", "1"}});
    ASSERT_TRUE(relay.accepting());
    uint16_t port = relay.port();
    Ref<LXSocket> silent = LXSocket::socket();
    ASSERT_TRUE(silent->connect_port(NSSTR("127.0.0.1"), port));

    // synctest::post is called directly because the helper post() reduces the answer to yes or no,
    // and here the reason of the refusal matters.
    EXPECT_EQ(synctest::post(port, labelledDelta(std::string(5000, 'x'), "u-eva")),
              LXRelay::kRefusedTooLarge);
    ASSERT_TRUE(post(port, labelledDelta("d0", "u-eva")));
    ASSERT_TRUE(post(port, labelledDelta("d1", "u-eva")));
    // The refused large delta took no place: d0 and d1 still fit, and only the next one exceeds
    // the limit of two.
    EXPECT_EQ(synctest::post(port, labelledDelta("d2", "u-eva")), LXRelay::kRefusedFull);
    // Dropped at its deadline: the relay ends it.
    uint8_t byte;
    // The relay has nothing to say to this client, so a socket that becomes readable and then
    // gives a negative result has been closed from the other end.
    EXPECT_TRUE(silent->waitReadable(20000) && silent->receiveAvailable(&byte, 1) < 0);

    EXPECT_EQ(relay.stop(SIGTERM), 0);
    relay.start();
    ASSERT_TRUE(relay.accepting());
    // The two accepted deltas come back and nothing of the two refused ones, so a refusal leaves
    // no trace in the store.
    EXPECT_NE(relay.log().find("2 delta(s) restored"), std::string::npos) << relay.log();
    EXPECT_EQ(fetchLabels(port, "u-eva"), (std::vector<std::string>{"d0", "d1"}));
}

} // namespace

TEST(RelayProgram, ServesTheSecureProtocolFromItsFolderAndTheWrittenOneOnlyOnItsOwnPort) {
    synctest::TestPool pool("Acme");
    synctest::Holder eva = pool.member("u-eva");
    RelayProcess relay(pool.authority(), true);
    ASSERT_TRUE(relay.accepting()) << relay.log();
    // An old peer posts on the legacy port; on the secure one it gets nothing stored.
    ASSERT_TRUE(post(relay.legacyPort(), labelledDelta("old", "u-eva")));
    // Something that does not speak the secure protocol must fail on this port. The fetch below
    // confirms it: it returns "old" and no "plain".
    EXPECT_FALSE(post(relay.port(), labelledDelta("plain", "u-eva")));
    std::string failure;
    Ref<LXSocket> s = synctest::connectSecure(relay.port(), eva, pool.authorities(), &failure);
    ASSERT_TRUE(s) << failure << relay.log();
    // The delta came in on the legacy port and is fetched over the secure one, so both ports serve
    // the same store.
    EXPECT_EQ(synctest::fetchOn(s, "u-eva"), (std::vector<std::string>{"old"}));
    // A member of another pool is refused, and the relay's log says why.
    synctest::TestPool other("Other");
    // This client is given the right pool's authorities and therefore accepts the relay's
    // certificate. What fails is the relay's check of the client's certificate.
    EXPECT_FALSE(
        synctest::connectSecure(relay.port(), other.member("u-eva"), pool.authorities(), &failure));
    EXPECT_NE(failure.find("not of a pool it serves"), std::string::npos) << failure;
    EXPECT_EQ(relay.stop(SIGTERM), 0);
    EXPECT_NE(relay.log().find("not issued by this pool's authority"), std::string::npos)
        << relay.log();
}

TEST(RelayProgram, ItDoesNotStartWithoutWhatTheSecureProtocolNeeds) {
    synctest::TestPool pool("Acme");
    synctest::TestPool other("Other");
    namespace fs = std::filesystem;
    // Each case starts from a complete, valid set of files and spoils one thing, so the message in
    // says can be tied to that one cause.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil; // after the files are written
        std::string says;
    } cases[] = {
        {"no files at all", [](const std::string& d) { fs::remove(d + "/relay-certificate.pem"); },
         "no relay-certificate.pem"},
        {"a key others may read",
         [](const std::string& d) {
             fs::permissions(d + "/relay-key.pem", fs::perms::group_read, fs::perm_options::add);
         },
         "readable by others"},
        {"another certificate's key",
         [&](const std::string& d) {
             // A full set of files for the other pool is made in a subfolder and only its key is
             // copied over. The key is well formed but does not belong to the certificate beside
             // it.
             fs::create_directories(d + "/x");
             RelayProcess::writeRelayFiles(other.authority(), d + "/x");
             fs::copy_file(d + "/x/relay-key.pem", d + "/relay-key.pem",
                           fs::copy_options::overwrite_existing);
         },
         "not the key of"},
        {"no authorities", [](const std::string& d) { fs::remove_all(d + "/authorities"); },
         "authorities"},
        {"a damaged revocation list",
         [](const std::string& d) { writeFile(d + "/revoked.txt", "serial:not-hex\n"); },
         "revoked.txt"},
        {"a damaged certificate",
         [](const std::string& d) { writeFile(d + "/relay-certificate.pem", "-----BEGIN"); },
         "relay-certificate.pem"},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/qel-e2e-files-XXXXXX";
        std::string dir = mkdtemp(pattern);
        RelayProcess::writeRelayFiles(pool.authority(), dir);
        c.spoil(dir);
        // A relay that started in spite of the fault would run until runProgram kills it after 60
        // seconds; the status would then not be 1.
        Result r = runProgram(QEL_RELAY_PROGRAM, {"--port", freeLoopbackPortText()}, dir, {});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        // The store's file is made when the relay opens its store, so its absence shows that the
        // files are checked before that.
        EXPECT_FALSE(fs::exists(dir + "/_relay_.qcd")) << c.what << ": started nonetheless";
        fs::remove_all(dir);
    }
}
