// Helpers shared by the synchronisation tests: a private working directory,
// a relay serving on a free 127.0.0.1 port in a thread of its own, a pool
// delegate that records what it is given, and small builders.
#pragma once

#include "foundation/NSArchiver.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXRelay.h"
#include "sync/LXSocket.h"
#include "sync/LXUser.h"

#include "../store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace synctest {

using storetest::S;
using storetest::TempDir;

// A relay on its own container, serving on a free loopback port until the
// object goes away.
class RelayThread {
public:
    explicit RelayThread(const std::string& container, int ioTimeout = 0)
        : RelayThread(container, [&] {
              LXRelayLimits limits = LXRelayLimits::fromSettings();
              if (ioTimeout) limits.unitMilliseconds = int64_t{ioTimeout} * 1000;
              return limits;
          }()) {}
    // Serving within the limits; the secure protocol with a context (and
    // then the written one on legacyPort() when legacy is true).
    RelayThread(const std::string& container, const LXRelayLimits& limits,
                const LXTLSContext& secure = {}, bool legacy = false) {
        relay_ = LXRelay::alloc()->initWithContainerName(S(container));
        relay_->setLimits(limits);
        if (!secure.isNull()) relay_->setSecure(secure);
        ok_ = relay_->bindToPort(0) && (!legacy || relay_->bindLegacyPort(0));
        if (ok_)
            thread_ = std::thread([this] {
                Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
                relay_->serve();
            });
    }
    ~RelayThread() { stop(); }
    void stop() {
        if (relay_) relay_->stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return relay_->port(); }
    uint16_t legacyPort() const { return relay_->legacyPort(); }
    LXRelay* relay() const { return relay_.get(); }

private:
    Ref<LXRelay> relay_;
    std::thread thread_;
    bool ok_ = false;
};

inline std::string labelOf(LXDelta* d) {
    auto* contents = d ? as<NSDictionary>(d->contents()) : nullptr;
    auto* label = contents ? as<NSString>(contents->objectForStringKey("label")) : nullptr;
    return label ? label->stdString() : std::string("?");
}

// A pool delegate that keeps every delta it is given and answers as told.
class RecordingDelegate : public NSObject {
    QEL_CLASS(RecordingDelegate, NSObject)
public:
    bool processDelta(LXDelta* delta) {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.push_back(Ref<LXDelta>(delta));
        threads_.push_back(std::this_thread::get_id());
        return answer_.load() && labelOf(delta) != refused_;
    }
    void setAnswer(bool answer) { answer_.store(answer); }
    // Refuses the delta of that label (empty: none).
    void refuseLabel(const std::string& label) {
        std::lock_guard<std::mutex> guard(mutex_);
        refused_ = label;
    }
    std::vector<Ref<LXDelta>> received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<Ref<LXDelta>> received_;
    std::vector<std::thread::id> threads_;
    std::atomic<bool> answer_{true};
    std::string refused_;
};

inline Ref<LXUser> user(const std::string& text) {
    return LXUser::userWithString(S(text));
}

// A delta in pool "TRBk9d" whose contents name it, addressee set.
inline Ref<LXDelta> delta(const std::string& label, LXUser* from, LXUser* to) {
    Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
    contents->setObject_forKey(S(label), NSSTR("label"));
    Ref<LXDelta> d = LXDelta::deltaWithPool_sender_contents(LXPool::poolWithName(NSSTR("TRBk9d")),
                                                            from, contents);
    d->setAddressee(to);
    return d;
}

// A client connection to the relay (relay key) on loopback.
inline Ref<LXSocket> connectRelay(uint16_t port) {
    Ref<LXSocket> s = LXSocket::socketWithEncryptionKey(Settings::relayKey());
    s->setTimeoutSeconds(10);
    if (!s->connect_port(NSSTR("127.0.0.1"), port)) return {};
    return s;
}

// Posts one delta the way the transceiver does; the relay's answer.
inline int32_t post(uint16_t port, LXDelta* d) {
    Ref<LXSocket> s = connectRelay(port);
    if (!s) return -1;
    s->sendInt(1);
    s->sendString(d->addressee()->uniqueId());
    s->sendObject(d);
    return s->readInt();
}

// A post as the wire carries it, byte for byte: the archive enciphered with
// the relay key.
inline std::vector<uint8_t> postBytes(LXDelta* d) {
    std::vector<uint8_t> out;
    auto putInt = [&out](int32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    putInt(1);
    std::string uid = d->addressee()->uniqueId()->stdString();
    putInt(static_cast<int32_t>(uid.size()));
    out.insert(out.end(), uid.begin(), uid.end());
    out.push_back(0);
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(d);
    archive->encryptWithKey(Settings::relayKey());
    putInt(static_cast<int32_t>(archive->length()));
    out.insert(out.end(), archive->bytes(), archive->bytes() + archive->length());
    return out;
}

// A fetch on the connection, acknowledging each delta; their labels.
inline std::vector<std::string> fetchOn(LXSocket* s, const std::string& uniqueId,
                                        int32_t* announced = nullptr) {
    std::vector<std::string> labels;
    s->sendInt(2);
    s->sendString(S(uniqueId));
    s->sendString(NSSTR("dummy_group"));
    int32_t n = s->readInt();
    if (announced) *announced = n;
    for (int32_t i = 0; i < n; ++i) {
        Ref<NSObject> o = s->readObject();
        auto* d = as<LXDelta>(o.get());
        if (!d) break;
        labels.push_back(labelOf(d));
        s->sendInt(1);
    }
    return labels;
}

// Fetches everything waiting for the unique id on a new connection.
inline std::vector<std::string> fetchAll(uint16_t port, const std::string& uniqueId,
                                         int32_t* announced = nullptr) {
    Ref<LXSocket> s = connectRelay(port);
    if (!s) return {};
    return fetchOn(s.get(), uniqueId, announced);
}

} // namespace synctest
