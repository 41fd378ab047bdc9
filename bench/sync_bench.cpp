// 10,000 changed records synchronised end to end between two installations
// through a relay on loopback, against the floor measured in the same run,
// once in each protocol: the written one (a connection per post) and the
// secure one that new installations speak (TLS 1.3, one connection per
// cycle, certificates of a pool's own authority as the tests make them).
//
//  - Sender: each change queued durably in its outgoing queue (as a commit
//    does), then one transceiver cycle posts them all to the relay.
//  - Relay: in this process on its own thread and container, on a free
//    port, in the directory the benchmark runs in (a real disk, not tmpfs).
//  - Receiver: one cycle fetches them and its delegate stores each record
//    in its own container (the sheet's store), acknowledging only what is
//    on disk.
//  - Floor: the same bytes sent over one loopback connection, plus one
//    fdatasync of a small append per delta, measured around each protocol's
//    run (as many syncs as deltas, half before it, half after).
// Reports the seconds of each part and ratio_to_floor (the goal: <= 3).
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "sync/LXCredentials.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXPrivateKey.h"
#include "sync/LXRelay.h"
#include "sync/LXSocket.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTransceiver.h"
#include "sync/LXUser.h"

#include "SampleDeltas.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRecords = 10000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Ref<LXUser> userNumber(int i) {
    return LXUser::userWithString(
        NSString::stringWithFormat("User %d/Unit/Company-1229876000-%d", i, i));
}

// The receiving installation's sheet: every change it is given is stored.
class StoringDelegate : public NSObject {
    QEL_CLASS(StoringDelegate, NSObject)
public:
    Ref<LXContainer> sheet;
    int applied = 0;
    bool processDelta(LXDelta* delta) {
        // The change stored as it came: one entry per record, as a sheet's.
        if (sheet->set(delta) <= 0) return false;
        ++applied;
        return true;
    }
};
QEL_DEFINE_CLASS(StoringDelegate, QEL_METHOD("processDelta:", &StoringDelegate::processDelta))

// Seconds to send bytes over one loopback connection to a reader.
double loopbackSeconds(uint64_t bytes) {
    Ref<LXSocket> server = LXSocket::socket();
    if (!server->bindToPort(0) || !server->listen(4)) return 0;
    uint16_t port = server->localPort();
    std::vector<uint8_t> block(64 * 1024, 7);
    std::thread reading([&] {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<LXSocket> c = server->accept();
        if (!c) return;
        std::vector<uint8_t> in(block.size());
        uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::read(c->descriptor(), in.data(), in.size());
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
        c->sendInt(1);
    });
    auto start = Clock::now();
    Ref<LXSocket> s = LXSocket::socket();
    if (s->connect_port(NSSTR("127.0.0.1"), port)) {
        uint64_t sent = 0;
        while (sent < bytes) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
            ssize_t w = ::write(s->descriptor(), block.data(), n);
            if (w <= 0) break;
            sent += static_cast<uint64_t>(w);
        }
        (void)s->readInt();
    }
    double seconds = secondsSince(start);
    reading.join();
    return seconds;
}

// Seconds of one small append + fdatasync in dir (the mean of n).
double fdatasyncSeconds(const std::string& dir, int n) {
    std::string path = dir + "/fdatasync-probe";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    char block[256] = {};
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        if (write(fd, block, sizeof block) < 0 || fdatasync(fd) != 0) break;
    double seconds = secondsSince(start) / n;
    close(fd);
    unlink(path.c_str());
    return seconds;
}

// The pool of the secure run: its authority, a certificate and key for
// each member and for the relay on 127.0.0.1, made once.
struct BenchPool {
    LXPoolAuthority authority;
    LXCredentials member(LXUser* who) const {
        LXPrivateKey key;
        LXCertificate certificate;
        if (!LXPrivateKey::generate(&key).ok() ||
            !authority.issueUserCertificate(who->uniqueId()->stdString(), key, 30, &certificate)
                 .ok())
            std::abort();
        return LXCredentials(certificate, key, {authority.certificate()});
    }
    LXTLSContext relay() const {
        LXPrivateKey key;
        LXCertificate certificate;
        LXTLSContext context;
        if (!LXPrivateKey::generate(&key).ok() ||
            !authority.issueRelayCertificate("127.0.0.1", key, 30, &certificate).ok() ||
            !LXTLSContext::server(certificate, key, {authority.certificate()}, &context).ok())
            std::abort();
        return context;
    }
};

const BenchPool& benchPool() {
    static const BenchPool pool = [] {
        BenchPool made;
        if (!LXPoolAuthority::create("Bench", 30, &made.authority).ok()) std::abort();
        return made;
    }();
    return pool;
}

void syncEndToEnd(benchmark::State& state, bool secure) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    std::string dir = (std::filesystem::current_path() / "sync-bench").string();
    for (auto _ : state) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Ref<LXUser> jan = userNumber(1), eva = userNumber(2);
        std::vector<Ref<LXDelta>> changes;
        uint64_t bytes = 0;
        for (int i = 0; i < kRecords; ++i) {
            changes.push_back(bench::setDelta(i, jan));
            bytes += NSArchiver::archivedDataWithRootObject(changes.back())->length();
        }
        // The disk's pace drifts with the machine's load: the floor's syncs
        // are as many as the deltas, half measured before the run, half after.
        double loopback = loopbackSeconds(bytes);
        double syncBefore = fdatasyncSeconds(dir, kRecords / 2);

        Ref<LXRelay> relay = LXRelay::alloc()->initWithContainerName(
            NSString::stringWithStdString(dir + "/_relay_"));
        if (secure) relay->setSecure(benchPool().relay());
        if (!relay->bindToPort(0)) {
            state.SkipWithError("relay not bound");
            return;
        }
        std::thread serving([&] {
            Ref<NSAutoreleasePool> p = NSAutoreleasePool::alloc();
            relay->serve();
        });
        Ref<LXTransceiver> sender = LXTransceiver::alloc()->initWithQueueName(
            NSString::stringWithStdString(dir + "/jan_deltas"));
        sender->setUser(jan);
        Ref<StoringDelegate> sheet = StoringDelegate::alloc();
        sheet->sheet =
            LXContainer::containerWithName(NSString::stringWithStdString(dir + "/customer"));
        Ref<LXTransceiver> receiver = LXTransceiver::alloc()->initWithQueueName(
            NSString::stringWithStdString(dir + "/eva_deltas"));
        receiver->setUser(eva);
        if (secure) {
            sender->setCredentials(benchPool().member(jan));
            receiver->setCredentials(benchPool().member(eva));
        }
        Ref<LXPool> evaPool = LXPool::poolWithName(NSSTR("TRBk9d"));
        evaPool->setDelegate(sheet);
        receiver->registerPool(evaPool);

        auto start = Clock::now();
        for (const Ref<LXDelta>& change : changes) {
            Ref<NSAutoreleasePool> inner = NSAutoreleasePool::alloc();
            if (!sender->post_to(change, eva).ok()) {
                state.SkipWithError("not queued");
                break;
            }
        }
        double queued = secondsSince(start);
        auto posting = Clock::now();
        LXTransceiver::CycleResult sent =
            sender->checkWithPort_host(relay->port(), NSSTR("127.0.0.1"));
        double posted = secondsSince(posting);
        auto fetching = Clock::now();
        LXTransceiver::CycleResult got =
            receiver->checkWithPort_host(relay->port(), NSSTR("127.0.0.1"));
        double fetched = secondsSince(fetching);
        double total = secondsSince(start);
        relay->stop();
        serving.join();
        double floor = loopback + kRecords * (syncBefore + fdatasyncSeconds(dir, kRecords / 2)) / 2;
        if (sent.secure != secure || got.secure != secure)
            state.SkipWithError("not the protocol asked for");
        else if (sent.sent != kRecords || got.received != kRecords || sheet->applied != kRecords)
            state.SkipWithError("changes lost");
        state.counters["queue_s"] = queued;
        state.counters["post_s"] = posted;
        state.counters["fetch_apply_s"] = fetched;
        state.counters["total_s"] = total;
        state.counters["floor_s"] = floor;
        state.counters["ratio_to_floor"] = total / floor;
    }
    std::filesystem::remove_all(dir);
}

void BM_Sync_10000ChangedRecordsEndToEnd(benchmark::State& state) {
    syncEndToEnd(state, false);
}
BENCHMARK(BM_Sync_10000ChangedRecordsEndToEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sync_10000ChangedRecordsEndToEnd_Secure(benchmark::State& state) {
    syncEndToEnd(state, true);
}
BENCHMARK(BM_Sync_10000ChangedRecordsEndToEnd_Secure)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
