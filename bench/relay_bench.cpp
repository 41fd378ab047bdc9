// The relay over loopback against its floor, measured in the same run.
//
//  - Floor: one bare loopback connect-send-receive-close (a server thread
//    answers one int per connection), and one small write + fsync of a file
//    on the disk the relay writes to (the working directory, not a tmpfs).
//  - Post: 10,000 "set" deltas of a 10-field record posted to a running
//    relay program, one connection each, as the transceiver does; the relay
//    answers only once each is durably stored.
//  - Fetch: the same 10,000 fetched by their addressee on one connection,
//    each acknowledged (the relay deletes it before sending the next).
//  - 50 clients posting at once, then every addressee fetches: all delivered,
//    none lost; their rate against one client's alone on the same relay
//    (ratio_to_one_client, the goal >= 0.8): posts that arrive together are
//    stored with one sync.
//  - 1,000 posts while 100 slow peers hold connections open (half a command
//    each, then silence): the post cost stays near the plain one.
//  - The secure protocol beside the written one, in the same run and the
//    same relay: 2,000 deltas posted and fetched each way in alternating
//    rounds, the secure posts once on a resumed TLS connection each (a cycle
//    with one change) and once a round's all on one connection, and 500
//    changes each in cycles as the transceivers make them (the sender's
//    cycle posts and fetches, the addressee's fetches); the goal is secure
//    <= 1.5x written per delta, posting and fetching.
//  - 50 secure clients posting 200 deltas each at once (cycles of 20 on a
//    resumed connection), then every addressee fetches: all delivered.
//  - 10,000 secure posts on one connection in windows (LXRelay::
//    kPostInWindow) of the transceiver's size, against the floor.
// Post and fetch report their cost per delta as a ratio to (connect + fsync).
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/Settings.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXRelay.h"
#include "sync/LXRelayFiles.h"
#include "sync/LXSocket.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTransceiver.h"
#include "sync/LXUser.h"
#include "tests/LoopbackPort.h"

#include "SampleDeltas.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDeltas = 10000;
constexpr int kClients = 50;
constexpr int kPerClient = 40;

using Clock = std::chrono::steady_clock;

// The pool of the secure clients, made once.
const LXPoolAuthority& benchPool() {
    static const LXPoolAuthority pool = [] {
        LXPoolAuthority made;
        if (!LXPoolAuthority::create("Bench", 30, &made).ok()) std::abort();
        return made;
    }();
    return pool;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The relay program in a fresh directory of the working directory's disk,
// with a certificate of the bench's pool: the secure protocol on
// securePort(), the written one on port(). Its log goes to relay.log
// there. Ended by its own id. QEL_BENCH_RELAY names another relay program
// to measure instead of this build's (before and after a change, one run).
class RelayProcess {
public:
    RelayProcess() {
        dir_ = (std::filesystem::current_path() / ("relay-bench-" + std::to_string(getpid())))
                   .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/" + LXRelayFiles::kAuthorities);
        LXPrivateKey key;
        LXCertificate certificate;
        if (!LXPrivateKey::generate(&key).ok() ||
            !benchPool().issueRelayCertificate("127.0.0.1", key, 30, &certificate).ok())
            std::abort();
        writeText(dir_ + "/" + LXRelayFiles::kCertificate, certificate.pem());
        writeText(dir_ + "/" + LXRelayFiles::kPrivateKey, key.pem());
        chmod((dir_ + "/" + LXRelayFiles::kPrivateKey).c_str(), 0600);
        writeText(dir_ + "/" + LXRelayFiles::kAuthorities + "/bench.pem",
                  benchPool().certificate().pem());
        port_ = freeLoopbackPort();
        securePort_ = freeLoopbackPort();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            int log = open("relay.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            std::string port = std::to_string(port_);
            std::string secure = std::to_string(securePort_);
            // Another build's relay may be measured beside this one's.
            const char* program = getenv("QEL_BENCH_RELAY");
            if (!program || !*program) program = QEL_RELAY_PROGRAM;
            execl(program, "relay", "--port", secure.c_str(), "--legacy-port", port.c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        // Bounded wait until it accepts connections.
        for (int i = 0; i < 200 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~RelayProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    uint16_t port() const { return port_; }
    uint16_t securePort() const { return securePort_; }
    const std::string& dir() const { return dir_; }
    bool ready() const {
        Ref<LXSocket> s = LXSocket::socket();
        Ref<LXSocket> t = LXSocket::socket();
        return s->connect_port(NSSTR("127.0.0.1"), port_) &&
               t->connect_port(NSSTR("127.0.0.1"), securePort_);
    }

private:
    std::string dir_;
    uint16_t port_ = 0;
    uint16_t securePort_ = 0;
    pid_t pid_ = -1;
};

Ref<LXUser> userNumber(int i) {
    return LXUser::userWithString(
        NSString::stringWithFormat("User %d/Unit/Company-1229876000-%d", i, i));
}

// A "set" delta as the workspace builds it, for to.
Ref<LXDelta> makeDelta(int i, LXUser* from, LXUser* to) {
    Ref<LXDelta> d = bench::setDelta(i, from);
    d->setAddressee(to);
    return d;
}

Ref<LXSocket> connectTo(uint16_t port) {
    Ref<LXSocket> s = LXSocket::socketWithEncryptionKey(Settings::relayKey());
    s->setTimeoutSeconds(30);
    if (!s->connect_port(NSSTR("127.0.0.1"), port)) return {};
    return s;
}

bool post(uint16_t port, LXDelta* d) {
    Ref<LXSocket> s = connectTo(port);
    if (!s) return false;
    s->sendInt(1);
    s->sendString(d->addressee()->uniqueId());
    s->sendObject(d);
    return s->readInt() == 1;
}

// Fetches and acknowledges everything waiting; the number received.
int fetchAll(uint16_t port, LXUser* who) {
    Ref<LXSocket> s = connectTo(port);
    if (!s) return -1;
    s->sendInt(2);
    s->sendString(who->uniqueId());
    s->sendString(NSSTR("dummy_group"));
    int32_t n = s->readInt();
    int got = 0;
    for (int32_t i = 0; i < n; ++i) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        if (!as<LXDelta>(s->readObject().get())) break;
        s->sendInt(1);
        ++got;
    }
    return got;
}

// A member of the bench's pool speaking the secure protocol: its TLS
// context (which keeps the session for the next connection) and requests.
class SecureClient {
public:
    explicit SecureClient(LXUser* who) {
        LXPrivateKey key;
        LXCertificate certificate;
        if (!LXPrivateKey::generate(&key).ok() ||
            !benchPool()
                 .issueUserCertificate(who->uniqueId()->stdString(), key, 30, &certificate)
                 .ok() ||
            !LXTLSContext::client(certificate, key, {benchPool().certificate()}, "127.0.0.1",
                                  &context_)
                 .ok())
            std::abort();
    }
    // A connection after its handshake; nothing when it failed. As the
    // transceiver does, the first request goes at once and the relay's
    // greeting is read before its answer.
    struct Connection {
        Ref<LXSocket> socket;
        bool greeted = false;
        explicit operator bool() const { return socket; }
        bool welcomed() {
            if (!greeted) greeted = socket->readInt() == LXRelay::kWelcome;
            return greeted;
        }
    };
    Connection open(uint16_t port) {
        Ref<LXSocket> s = LXSocket::socket();
        s->setTimeoutSeconds(30);
        if (!s->connect_port(NSSTR("127.0.0.1"), port) || !s->startTLS(context_).ok()) return {};
        return Connection{s};
    }
    static bool post(Connection& c, LXDelta* d) {
        LXSocket* s = c.socket.get();
        s->sendInt(1);
        s->sendString(d->addressee()->uniqueId());
        s->sendObject(d);
        return c.welcomed() && s->readInt() == 1;
    }
    // Posts written at once before their answers are read (a window, as
    // the transceiver sends them); how many were answered 1.
    static int postWindow(Connection& c, const std::vector<Ref<LXDelta>>& window) {
        LXSocket* s = c.socket.get();
        s->holdUnits();
        for (const Ref<LXDelta>& d : window) {
            s->sendInt(LXRelay::kPostInWindow);
            s->sendString(d->addressee()->uniqueId());
            s->sendObject(d);
        }
        if (!s->sendHeld() || !c.welcomed()) return 0;
        int acknowledged = 0;
        for (size_t i = 0; i < window.size(); ++i)
            if (s->readInt() == 1) ++acknowledged;
        return acknowledged;
    }
    static int fetchAll(Connection& c, LXUser* who) {
        LXSocket* s = c.socket.get();
        s->sendInt(2);
        s->sendString(who->uniqueId());
        s->sendString(NSSTR("dummy_group"));
        if (!c.welcomed()) return -1;
        int32_t n = s->readInt();
        int got = 0;
        for (int32_t i = 0; i < n; ++i) {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            if (!as<LXDelta>(s->readObject().get())) break;
            s->sendInt(1);
            ++got;
        }
        return got;
    }

private:
    LXTLSContext context_;
};

// The floor, measured now: seconds of one bare loopback connect-send-
// receive-close plus one fsync of a small write in dir.
struct Floor {
    double connect = 0;
    double fsync = 0;
};

Floor measureFloor(const std::string& dir, int rounds) {
    Floor floor;
    Ref<LXSocket> server = LXSocket::socket();
    if (!server->bindToPort(0) || !server->listen(64)) return floor;
    uint16_t port = server->localPort();
    std::thread answering([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        for (int i = 0; i < rounds; ++i) {
            Ref<LXSocket> c = server->accept();
            if (!c) break;
            c->sendInt(c->readInt());
        }
    });
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        Ref<LXSocket> s = LXSocket::socket();
        if (!s->connect_port(NSSTR("127.0.0.1"), port)) break;
        s->sendInt(i);
        (void)s->readInt();
    }
    floor.connect = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    answering.join();

    std::string path = dir + "/fsync-probe";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char block[256] = {};
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (pwrite(fd, block, sizeof block, 0) < 0 || fsync(fd) != 0) break;
    }
    floor.fsync = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    close(fd);
    unlink(path.c_str());
    return floor;
}

void report(benchmark::State& state, const Floor& floor, double perDelta) {
    state.counters["deltas_per_s"] = 1.0 / perDelta;
    state.counters["connect_us"] = floor.connect * 1e6;
    state.counters["fsync_us"] = floor.fsync * 1e6;
    state.counters["per_delta_us"] = perDelta * 1e6;
    state.counters["ratio_to_floor"] = perDelta / (floor.connect + floor.fsync);
}

void BM_Floor_ConnectSendReceive(benchmark::State& state) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    for (auto _ : state) {
        Floor floor = measureFloor(std::filesystem::current_path().string(), 500);
        state.counters["connect_us"] = floor.connect * 1e6;
        state.counters["fsync_us"] = floor.fsync * 1e6;
    }
}
BENCHMARK(BM_Floor_ConnectSendReceive)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Relay_Post_Then_Fetch(benchmark::State& state) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    Ref<LXUser> from = userNumber(1), to = userNumber(2);
    std::vector<Ref<LXDelta>> deltas;
    for (int i = 0; i < kDeltas; ++i)
        deltas.push_back(makeDelta(i, from, to));
    for (auto _ : state) {
        Floor floor = measureFloor(relay.dir(), 500);
        auto start = Clock::now();
        for (int i = 0; i < kDeltas; ++i) {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            if (!post(relay.port(), deltas[i])) {
                state.SkipWithError("a post was not acknowledged");
                return;
            }
        }
        double postSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        int got = fetchAll(relay.port(), to);
        double fetchSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (got != kDeltas) {
            state.SkipWithError("fetch lost deltas");
            return;
        }
        report(state, floor, postSeconds / kDeltas);
        state.counters["fetch_deltas_per_s"] = kDeltas / fetchSeconds;
        state.counters["fetch_per_delta_us"] = fetchSeconds / kDeltas * 1e6;
        state.counters["fetch_ratio_to_floor"] =
            (fetchSeconds / kDeltas) / (floor.connect + floor.fsync);
    }
}
BENCHMARK(BM_Relay_Post_Then_Fetch)->Iterations(1)->Unit(benchmark::kMillisecond);

// Posts per second of one client alone on the relay (its inbox emptied
// again after), or 0 when a post was not acknowledged.
double aloneRate(RelayProcess& relay) {
    Ref<LXUser> alone = userNumber(300), aloneTo = userNumber(301);
    auto start = Clock::now();
    for (int i = 0; i < kPerClient * 10; ++i) {
        Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
        if (!post(relay.port(), makeDelta(i, alone, aloneTo))) return 0;
    }
    double rate = kPerClient * 10 / std::chrono::duration<double>(Clock::now() - start).count();
    (void)fetchAll(relay.port(), aloneTo);
    return rate;
}

void BM_Relay_50ConcurrentClients(benchmark::State& state) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    for (auto _ : state) {
        // One client alone first, on the same relay: the rate to reach.
        double oneClientRate = aloneRate(relay);
        if (oneClientRate <= 0) {
            state.SkipWithError("a post was not acknowledged");
            return;
        }
        std::atomic<int> acknowledged{0};
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                Ref<NSAutoreleasePool> threadPool = NSAutoreleasePool::alloc();
                Ref<LXUser> from = userNumber(100 + c);
                Ref<LXUser> to = userNumber(200 + c % 5);
                for (int i = 0; i < kPerClient; ++i) {
                    Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
                    // A refused connection (backlog full) is tried again, as
                    // the transceiver does in its next cycle.
                    for (int attempt = 0; attempt < 50; ++attempt) {
                        if (post(relay.port(), makeDelta(c * kPerClient + i, from, to))) {
                            ++acknowledged;
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
            });
        }
        for (auto& t : clients)
            t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        int delivered = 0;
        for (int a = 0; a < 5; ++a)
            delivered += fetchAll(relay.port(), userNumber(200 + a));
        state.counters["posted"] = kClients * kPerClient;
        state.counters["acknowledged"] = acknowledged.load();
        state.counters["delivered"] = delivered;
        state.counters["deltas_per_s"] = acknowledged.load() / seconds;
        state.counters["one_client_per_s"] = oneClientRate;
        // The goal: >= 0.8.
        state.counters["ratio_to_one_client"] = acknowledged.load() / seconds / oneClientRate;
        if (delivered != kClients * kPerClient || acknowledged.load() != delivered)
            state.SkipWithError("deltas lost");
    }
}
BENCHMARK(BM_Relay_50ConcurrentClients)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Relay_Post_With100SlowPeers(benchmark::State& state) {
    constexpr int kSlowPeers = 100;
    constexpr int kPosts = 1000;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    std::vector<Ref<LXSocket>> slow;
    for (int i = 0; i < kSlowPeers; ++i) {
        Ref<LXSocket> s = LXSocket::socket();
        uint8_t half[2] = {1, 0};
        if (!s->connect_port(NSSTR("127.0.0.1"), relay.port()) || !s->sendBytes_length(half, 2)) {
            state.SkipWithError("a slow peer could not connect");
            return;
        }
        slow.push_back(s);
    }
    Ref<LXUser> from = userNumber(1), to = userNumber(2);
    for (auto _ : state) {
        Floor floor = measureFloor(relay.dir(), 500);
        auto start = Clock::now();
        for (int i = 0; i < kPosts; ++i) {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            if (!post(relay.port(), makeDelta(i, from, to))) {
                state.SkipWithError("a post was not acknowledged");
                return;
            }
        }
        report(state, floor, std::chrono::duration<double>(Clock::now() - start).count() / kPosts);
        state.counters["slow_peers"] = kSlowPeers;
    }
}
BENCHMARK(BM_Relay_Post_With100SlowPeers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Relay_Secure_Against_Written(benchmark::State& state) {
    constexpr int kRounds = 10;
    constexpr int kPerRound = 200;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    // One addressee per way of posting, so each fetch takes back its own.
    Ref<LXUser> from = userNumber(1);
    Ref<LXUser> toWritten = userNumber(2), toSecure = userNumber(3), toBatched = userNumber(4);
    SecureClient sender(from), secureAddressee(toSecure), batchedAddressee(toBatched);
    std::vector<Ref<LXDelta>> written, secure, batched;
    for (int i = 0; i < kPerRound; ++i) {
        written.push_back(makeDelta(i, from, toWritten));
        secure.push_back(makeDelta(i, from, toSecure));
        batched.push_back(makeDelta(i, from, toBatched));
    }
    // Seconds per delta of each way, summed over rounds that alternate the
    // ways, so that a busier moment of the machine weighs on all alike.
    double writtenPost = 0, writtenFetch = 0, securePost = 0, secureFetch = 0, batchedPost = 0,
           batchedFetch = 0, writtenCycles = 0, secureCycles = 0;
    constexpr int kCycles = 50;
    // A change in its own cycle as the transceiver makes it, then the
    // addressee's cycle that takes it: written, a connection for the post,
    // one for the sender's fetch and one for the addressee's; secure, one
    // connection for each cycle.
    auto writtenCycle = [&](LXDelta* d) {
        return post(relay.port(), d) && fetchAll(relay.port(), from) == 0 &&
               fetchAll(relay.port(), toWritten) == 1;
    };
    auto secureCycle = [&](LXDelta* d) {
        SecureClient::Connection mine = sender.open(relay.securePort());
        if (!mine || !SecureClient::post(mine, d) || SecureClient::fetchAll(mine, from) != 0)
            return false;
        SecureClient::Connection theirs = secureAddressee.open(relay.securePort());
        return theirs && SecureClient::fetchAll(theirs, toSecure) == 1;
    };
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            Ref<NSAutoreleasePool> roundPool = NSAutoreleasePool::alloc();
            // Written: a connection per post, one for the fetch.
            auto start = Clock::now();
            for (LXDelta* d : written)
                if (!post(relay.port(), d)) return state.SkipWithError("written post failed");
            writtenPost += since(start);
            start = Clock::now();
            if (fetchAll(relay.port(), toWritten) != kPerRound)
                return state.SkipWithError("written fetch lost deltas");
            writtenFetch += since(start);
            // Secure: a resumed connection per post, as a cycle with one
            // change, and one for the fetch.
            start = Clock::now();
            for (LXDelta* d : secure) {
                SecureClient::Connection s = sender.open(relay.securePort());
                if (!s || !SecureClient::post(s, d))
                    return state.SkipWithError("secure post failed");
            }
            securePost += since(start);
            start = Clock::now();
            SecureClient::Connection fetching = secureAddressee.open(relay.securePort());
            if (!fetching || SecureClient::fetchAll(fetching, toSecure) != kPerRound)
                return state.SkipWithError("secure fetch lost deltas");
            secureFetch += since(start);
            // Secure: every post of a cycle on its one connection.
            start = Clock::now();
            SecureClient::Connection one = sender.open(relay.securePort());
            for (LXDelta* d : batched)
                if (!one || !SecureClient::post(one, d))
                    return state.SkipWithError("secure post failed");
            batchedPost += since(start);
            start = Clock::now();
            fetching = batchedAddressee.open(relay.securePort());
            if (!fetching || SecureClient::fetchAll(fetching, toBatched) != kPerRound)
                return state.SkipWithError("secure fetch lost deltas");
            batchedFetch += since(start);
            start = Clock::now();
            for (int i = 0; i < kCycles; ++i)
                if (!writtenCycle(written[i])) return state.SkipWithError("written cycle failed");
            writtenCycles += since(start);
            start = Clock::now();
            for (int i = 0; i < kCycles; ++i)
                if (!secureCycle(secure[i])) return state.SkipWithError("secure cycle failed");
            secureCycles += since(start);
        }
    }
    constexpr double kDeltasEach = kRounds * kPerRound;
    state.counters["written_post_us"] = writtenPost / kDeltasEach * 1e6;
    state.counters["written_fetch_us"] = writtenFetch / kDeltasEach * 1e6;
    state.counters["secure_post_us"] = securePost / kDeltasEach * 1e6;
    state.counters["secure_fetch_us"] = secureFetch / kDeltasEach * 1e6;
    state.counters["secure_batched_post_us"] = batchedPost / kDeltasEach * 1e6;
    state.counters["post_ratio"] = securePost / writtenPost;
    state.counters["batched_post_ratio"] = batchedPost / writtenPost;
    state.counters["fetch_ratio"] = secureFetch / writtenFetch;
    state.counters["post_and_fetch_ratio"] =
        (securePost + secureFetch) / (writtenPost + writtenFetch);
    state.counters["batched_post_and_fetch_ratio"] =
        (batchedPost + batchedFetch) / (writtenPost + writtenFetch);
    state.counters["written_cycle_pair_us"] = writtenCycles / (kRounds * kCycles) * 1e6;
    state.counters["secure_cycle_pair_us"] = secureCycles / (kRounds * kCycles) * 1e6;
    state.counters["cycle_ratio"] = secureCycles / writtenCycles;
}
BENCHMARK(BM_Relay_Secure_Against_Written)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 secure posts on one connection in windows of the transceiver's
// size, each window written before its answers are read, against the
// floor; then their addressee fetches them on one connection.
void BM_Relay_Secure_Windows(benchmark::State& state) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    Ref<LXUser> from = userNumber(1), to = userNumber(5);
    SecureClient sender(from), addressee(to);
    std::vector<std::vector<Ref<LXDelta>>> windows(1);
    for (int i = 0; i < kDeltas; ++i) {
        if (windows.back().size() == LXTransceiver::kWindowPosts) windows.emplace_back();
        windows.back().push_back(makeDelta(i, from, to));
    }
    for (auto _ : state) {
        Floor floor = measureFloor(relay.dir(), 500);
        auto start = Clock::now();
        SecureClient::Connection c = sender.open(relay.securePort());
        int acknowledged = 0;
        for (const std::vector<Ref<LXDelta>>& window : windows) {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            if (!c) break;
            acknowledged += SecureClient::postWindow(c, window);
        }
        double postSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (acknowledged != kDeltas) return state.SkipWithError("a post was not acknowledged");
        start = Clock::now();
        SecureClient::Connection fetching = addressee.open(relay.securePort());
        if (!fetching || SecureClient::fetchAll(fetching, to) != kDeltas)
            return state.SkipWithError("fetch lost deltas");
        double fetchSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        report(state, floor, postSeconds / kDeltas);
        state.counters["fetch_per_delta_us"] = fetchSeconds / kDeltas * 1e6;
    }
}
BENCHMARK(BM_Relay_Secure_Windows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Relay_Secure_50ConcurrentClients(benchmark::State& state) {
    constexpr int kSecurePerClient = 200;
    constexpr int kPerCycle = 20;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    RelayProcess relay;
    if (!relay.ready()) {
        state.SkipWithError("relay did not start");
        return;
    }
    for (auto _ : state) {
        std::atomic<int> acknowledged{0};
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                Ref<NSAutoreleasePool> threadPool = NSAutoreleasePool::alloc();
                Ref<LXUser> from = userNumber(100 + c);
                Ref<LXUser> to = userNumber(200 + c % 5);
                SecureClient client(from);
                int i = 0;
                // A refused connection (backlog full) is tried again, as the
                // transceiver does in its next cycle.
                for (int attempt = 0; i < kSecurePerClient && attempt < 200; ++attempt) {
                    Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
                    SecureClient::Connection s = client.open(relay.securePort());
                    if (!s) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    for (int k = 0; k < kPerCycle && i < kSecurePerClient; ++k, ++i) {
                        if (!SecureClient::post(s, makeDelta(c * kSecurePerClient + i, from, to)))
                            break;
                        ++acknowledged;
                    }
                }
            });
        }
        for (auto& t : clients)
            t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        int delivered = 0;
        for (int a = 0; a < 5; ++a) {
            Ref<LXUser> who = userNumber(200 + a);
            SecureClient addressee(who);
            SecureClient::Connection s = addressee.open(relay.securePort());
            if (s) delivered += SecureClient::fetchAll(s, who);
        }
        state.counters["posted"] = kClients * kSecurePerClient;
        state.counters["acknowledged"] = acknowledged.load();
        state.counters["delivered"] = delivered;
        state.counters["deltas_per_s"] = acknowledged.load() / seconds;
        if (delivered != kClients * kSecurePerClient || acknowledged.load() != delivered)
            state.SkipWithError("deltas lost");
    }
}
BENCHMARK(BM_Relay_Secure_50ConcurrentClients)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
