// Q3DataServer: the client's data server. Accepts connections on its port,
// reads one int from each and logs it; it serves no data.
//
// Owns its listening socket (without key). Used by the one thread that runs
// the workspace's runDataServer; stop() may be called from any thread.
#pragma once

#include "foundation/NSObject.h"

#include <atomic>
#include <cstdint>

class LXSocket;
class NSString;

class Q3DataServer : public NSObject {
    QEL_CLASS(Q3DataServer, NSObject)
public:
    static constexpr int kBacklog = 10;

    Q3DataServer();
    ~Q3DataServer() override;

    // Binds to the port on the address of the setting QEL_DATA_ADDRESS
    // (this machine only by default: the service is of no use to others)
    // and listens; when binding fails logs "could not initiate data server
    // socket" and keeps no socket (listen then answers false).
    Ref<Q3DataServer> initWithPort(uint16_t port);
    // The same on the given IPv4 address.
    Ref<Q3DataServer> initWithAddress_port(NSString* address, uint16_t port);

    // Serves one connection: logs "data server -- listening", accepts, reads
    // one int (0 when nothing arrives within the read timeout) and logs
    // "data server -- received: %d". False only when there is no listening
    // socket or stop() was called.
    bool listen();
    void stop() { stopping_.store(true); }
    uint16_t port() const;
    LXSocket* server() const { return server_.get(); }

private:
    Ref<LXSocket> server_;
    std::atomic<bool> stopping_{false};
};
