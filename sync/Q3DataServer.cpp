/*
 * Binds a listening socket at init and then, one connection per call of listen, reads an int, logs
 * it and closes. The socket is kept only once both bind and listen succeeded, so a non-null
 * server_ means a listening one, and port answers 0 without it.
 */
#include "sync/Q3DataServer.h"

#include "foundation/Functions.h"
#include "foundation/Settings.h"
#include "sync/LXSocket.h"

QEL_DEFINE_CLASS(Q3DataServer)

Q3DataServer::Q3DataServer() = default;
Q3DataServer::~Q3DataServer() = default;

namespace {
constexpr int kPollMilliseconds = 200;
} // namespace

Ref<Q3DataServer> Q3DataServer::initWithPort(uint16_t port) {
    return initWithAddress_port(Settings::dataAddress(), port);
}

Ref<Q3DataServer> Q3DataServer::initWithAddress_port(NSString* address, uint16_t port) {
    Ref<LXSocket> socket = LXSocket::socket();
    if (socket && socket->bindToAddress_port(address, port) && socket->listen(kBacklog)) {
        server_ = socket;
    } else {
        LogMessage("could not initiate data server socket");
    }
    return Ref<Q3DataServer>(this);
}

uint16_t Q3DataServer::port() const {
    return server_ ? server_->localPort() : 0;
}

bool Q3DataServer::listen() {
    if (!server_ || stopping_.load()) return false;
    LogMessage("data server -- listening");
    // Waiting in slices of 200 ms lets a stop() from another thread be seen at the next slice,
    // without a connection having to arrive.
    while (!server_->waitReadable(kPollMilliseconds))
        if (stopping_.load()) return false;
    // Stays 0 when accept gives no connection; the call still answers true.
    int32_t received = 0;
    if (Ref<LXSocket> connection = server_->accept()) {
        // A client that sends nothing may hold the server only this long.
        connection->setTimeoutSeconds(Settings::ioTimeoutSeconds());
        received = connection->readInt();
        connection->close();
    }
    LogMessage("data server -- received: %d", received);
    return true;
}
