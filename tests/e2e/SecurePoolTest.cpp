// A new organisation's pool made by qel-admin from nothing: init (with the
// pool's authority), a member's key with his certificate, the relay's files
// from relay-cert, and a change travelling sealed through the secure relay.
// Neither the relay's files nor the bytes between client and relay (a
// copying proxy on loopback) hold the record's text. A member whose key is
// of the written form synchronises beside them in the written protocol.
#include "E2eSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "workspace/Q3UserKey.h"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <regex>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Copies bytes both ways between each client it accepts and the relay's
// port, keeping everything it copied.
class CopyingProxy {
public:
    explicit CopyingProxy(uint16_t target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CopyingProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    std::string copied() {
        std::lock_guard<std::mutex> guard(mutex_);
        return copied_;
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            int relay = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback(target_);
            if (connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                pump(client, relay);
            close(relay);
            close(client);
        }
    }
    // One connection at a time: a sync opens one per cycle.
    void pump(int a, int b) {
        char buffer[16384];
        while (!stop_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) return;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    copied_.append(buffer, static_cast<size_t>(n));
                }
                if (write(i == 0 ? b : a, buffer, static_cast<size_t>(n)) != n) return;
            }
        }
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string copied_;
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every file under the folder, whole, one after the other, and the
// archives of the deltas its relay store holds (deciphered: the store's
// cipher is obfuscation, not what keeps the text from the relay), but for
// those addressed to exceptFor.
std::string relayHolds(const fs::path& folder, const std::string& exceptFor) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) all += readFile(entry.path().string());
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<LXContainer> store = LXContainer::containerWithName(
        NSString::stringWithStdString((folder / "_relay_").string()));
    Ref<NSMutableArray> deltas = store ? store->query(LXDelta::classObject()) : nullptr;
    EXPECT_TRUE(deltas && deltas->count() > 0);
    if (deltas)
        for (NSObject* item : *deltas) {
            auto* delta = as<LXDelta>(item);
            if (delta->addressee()->uniqueId()->stdString() == exceptFor) continue;
            all += std::string(NSArchiver::archivedDataWithRootObject(delta)->view());
        }
    return all;
}

class SecurePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-e2e-pool-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override {
        relay_.end(SIGTERM);
        fs::remove_all(root_);
    }
    Result admin(const std::vector<std::string>& args, const std::string& password,
                 uint16_t port = 0) {
        Environment env = {{"QEL_PASSWORD", password}};
        if (port) env["QEL_RELAY_PORT"] = std::to_string(port);
        return runProgram(QEL_ADMIN_PROGRAM, args, root_.string(), env);
    }
    // The secure protocol on port, the written one on legacyPort.
    void startRelay(uint16_t port, uint16_t legacyPort) {
        fs::path dir = root_ / "relay";
        relay_ =
            Child(QEL_RELAY_PROGRAM,
                  {"--port", std::to_string(port), "--legacy-port", std::to_string(legacyPort)},
                  dir.string(), {}, (dir / "relay.log").string(), (dir / "relay.log").string());
        auto accepting = [](uint16_t p) {
            Ref<LXSocket> s = LXSocket::socket();
            return s->connect_port(NSSTR("127.0.0.1"), p);
        };
        for (int i = 0; i < 500; ++i) {
            if (accepting(port) && accepting(legacyPort)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the relay did not start: " << readFile((dir / "relay.log").string());
    }
    // A member's folder as the administrator hands it over, with his key.
    void handOver(const std::string& member, const fs::path& key) {
        fs::create_directories(root_ / member / "conf");
        fs::create_directories(root_ / member / "userkey");
        fs::copy_file(root_ / "office" / "conf" / "cro.qel", root_ / member / "conf" / "cro.qel");
        fs::copy_file(root_ / "office" / "transceiver.txt", root_ / member / "transceiver.txt");
        fs::rename(key, root_ / member / "userkey" / key.filename());
    }

    fs::path root_;
    Child relay_;
};

TEST_F(SecurePoolTest, AChangeTravelsSealedThroughTheSecureRelayAndNobodyBetweenReadsIt) {
    Result made = admin({"init", "--relay", "127.0.0.1", "office", "Ann Admin/Office/Acme"}, "pw");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(root_ / "office" / "pool-authority.pem"));
    EXPECT_EQ(fs::status(root_ / "office" / "pool-authority.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::smatch all;
    ASSERT_TRUE(std::regex_search(made.out, all, std::regex("group All (\\S+) gives")));

    Result bob = admin({"set", "office", "user", "firstName=Bob", "lastName=Baker", "orgUnit=Sales",
                        "company=Acme", "groups=" + all[1].str()},
                       "pw");
    ASSERT_EQ(bob.status, 0) << bob.err;
    Result key = admin({"key", "office", "Bob Baker/Sales/Acme"}, "bobpw");
    ASSERT_EQ(key.status, 0) << key.err;
    Result files = admin({"relay-cert", "office", "127.0.0.1", "relay"}, "pw");
    ASSERT_EQ(files.status, 0) << files.err;

    handOver("bob", root_ / "office" / "Bob_Baker__Sales__Acme.quk");
    // Carol keeps a key of the written form (from before the pool's
    // authority): no certificate, the written protocol.
    Result carolRecord = admin({"set", "office", "user", "firstName=Carol", "lastName=Clark",
                                "orgUnit=Sales", "company=Acme", "groups=" + all[1].str()},
                               "pw");
    ASSERT_EQ(carolRecord.status, 0) << carolRecord.err;
    std::string carolId = carolRecord.out.substr(0, carolRecord.out.find('\n'));
    {
        Ref<NSMutableDictionary> key = NSMutableDictionary::dictionary();
        key->setObject_forKey(NSSTR("Carol Clark/Sales/Acme"), NSSTR("UserID"));
        key->setObject_forKey(NSString::stringWithStdString(carolId), NSSTR("UniqueID"));
        key->setObject_forKey(NSSTR("carolpw"), NSSTR("Password"));
        key->setObject_forKey(
            NSString::stringWithStdString(made.out.substr(0, made.out.find('\n'))),
            NSSTR("Issuer"));
        ASSERT_TRUE(Q3UserKey::writeUserKey_toFile(
            key, NSString::stringWithStdString((root_ / "carol.quk").string())));
    }
    handOver("carol", root_ / "carol.quk");

    uint16_t port = freeLoopbackPort(), legacyPort = freeLoopbackPort();
    startRelay(port, legacyPort);
    CopyingProxy proxy(port);
    ASSERT_NE(proxy.port(), 0);

    ASSERT_EQ(admin({"set", "office", "contacts", "name=Secret Person 4711"}, "pw").status, 0);
    ASSERT_EQ(admin({"push", "office", "Bob Baker/Sales/Acme"}, "pw").status, 0);
    ASSERT_EQ(admin({"push", "office", "Carol Clark/Sales/Acme"}, "pw").status, 0);
    Result sent = admin({"sync", "office"}, "pw", proxy.port());
    ASSERT_EQ(sent.status, 0) << sent.err;

    // Waiting on the relay, and on the way there: sealed.
    relay_.end(SIGTERM);
    // Sealed for Bob; in the written form for Carol, who has no certificate.
    EXPECT_FALSE(holds(relayHolds(root_ / "relay", carolId), "Secret Person")) << "relay's files";
    EXPECT_TRUE(holds(relayHolds(root_ / "relay", ""), "Secret Person"));
    startRelay(port, legacyPort);
    EXPECT_FALSE(holds(proxy.copied(), "Secret Person")) << "loopback traffic";
    EXPECT_FALSE(holds(proxy.copied(), "contacts"));
    EXPECT_GT(proxy.copied().size(), 1000u);

    Result received = admin({"sync", "bob"}, "bobpw", port);
    ASSERT_EQ(received.status, 0) << received.err;
    EXPECT_TRUE(holds(admin({"rows", "bob", "contacts"}, "bobpw").out, "Secret Person 4711"));
    EXPECT_TRUE(admin({"parked", "bob"}, "bobpw").out.empty());

    // And back: Bob seals for the administrator, whose record he has now.
    ASSERT_EQ(admin({"set", "bob", "contacts", "name=Bob's Find 0815"}, "bobpw").status, 0);
    ASSERT_EQ(admin({"sync", "bob"}, "bobpw", port).status, 0);
    relay_.end(SIGTERM);
    EXPECT_FALSE(holds(relayHolds(root_ / "relay", carolId), "Bob's Find"));
    startRelay(port, legacyPort);
    ASSERT_EQ(admin({"sync", "office"}, "pw", port).status, 0);
    EXPECT_TRUE(holds(admin({"rows", "office", "contacts"}, "pw").out, "Bob's Find 0815"));

    // Carol's key of the written form logs in and synchronises in the
    // written protocol, beside the secure members.
    Result carol = admin({"sync", "carol"}, "carolpw", legacyPort);
    ASSERT_EQ(carol.status, 0) << carol.err;
    std::string carolRows = admin({"rows", "carol", "contacts"}, "carolpw").out;
    EXPECT_TRUE(holds(carolRows, "Secret Person 4711")) << carolRows;
    EXPECT_TRUE(holds(carolRows, "Bob's Find 0815")) << carolRows;
    ASSERT_EQ(admin({"set", "carol", "contacts", "name=Carol's Note"}, "carolpw").status, 0);
    ASSERT_EQ(admin({"sync", "carol"}, "carolpw", legacyPort).status, 0);
    ASSERT_EQ(admin({"sync", "office"}, "pw", port).status, 0);
    EXPECT_TRUE(holds(admin({"rows", "office", "contacts"}, "pw").out, "Carol's Note"));
}

} // namespace
