/*
 * Moves one client's bytes in both directions over a non-blocking socket, with or without TLS,
 * under a single deadline that reading and sending share. The relay names the awaited part with
 * expect() and queues answers into out_; transfer() then advances the handshake, sends and reads,
 * in that order, until hasPart() holds. endAfterDiscarding() stops the awaiting and starts the way
 * out: flush, shut the sending side, read away, close.
 */
#include "sync/LXRelayConnection.h"

#include "sync/LXSocket.h"
#include "sync/LXTLSStream.h"

#include <algorithm>
#include <chrono>
#include <poll.h>

QEL_DEFINE_CLASS(LXRelayConnection)

namespace {
// The first room for an awaited part, and the most read in one call.
constexpr size_t kFirstRoom = 64 * 1024;
constexpr size_t kLargestRead = 1 << 20;
} // namespace

// A socket that cannot be made non-blocking is closed, since one blocking call would stall the
// loop for every other connection. The first part awaited is the 4-byte command.
Ref<LXRelayConnection>
LXRelayConnection::initWithSocket_unitMilliseconds_now(LXSocket* socket, int64_t unitMilliseconds,
                                                       int64_t now) {
    socket_ = socket;
    unitMilliseconds_ = unitMilliseconds;
    if (socket_ && !socket_->setNonBlocking()) socket_->close();
    expect(4, true, now);
    return Ref<LXRelayConnection>(this);
}

int64_t LXRelayConnection::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LXRelayConnection::expect(uint32_t n, bool startsUnit, int64_t now) {
    // Bytes still unsent count too: the peer may have to take them in before it sends the awaited
    // part.
    int64_t allowance = LXSocket::unitAllowanceMilliseconds(n + (out_.size() - sent_));
    // A later part of the same unit extends the running deadline instead of restarting it, so
    // splitting a unit gains the peer no fresh unit time. With no deadline running (0, as after
    // expectNothing()) there is nothing to extend, and it starts from now.
    deadline_ =
        startsUnit || !deadline_ ? now + unitMilliseconds_ + allowance : deadline_ + allowance;
    part_.clear();
    part_.resize(std::min<size_t>(n, kFirstRoom));
    need_ = n;
    have_ = 0;
    awaiting_ = true;
}

void LXRelayConnection::expectNothing() {
    awaiting_ = false;
    part_.clear();
    need_ = have_ = 0;
    deadline_ = 0;
}

// This one deadline covers both sending the queued bytes and reading away n more. Places still
// kept hold back the end: transfer() shuts the socket only once all of out_ has left, so they must
// be filled or dropped.
void LXRelayConnection::endAfterDiscarding(uint64_t n, int64_t now) {
    awaiting_ = false;
    part_.clear();
    part_.shrink_to_fit();
    need_ = have_ = 0;
    ending_ = true;
    discard_ = n;
    request_.sent = nullptr;
    deadline_ = now + unitMilliseconds_ + LXSocket::unitAllowanceMilliseconds(out_.size() - sent_);
}

// The bytes 2C 01 00 00 give 300, and FF FF FF FF gives -1. It looks at the room, not at what
// arrived, so ask hasPart() first.
int32_t LXRelayConnection::partInt() const {
    if (part_.size() < 4) return 0;
    return static_cast<int32_t>(
        static_cast<uint32_t>(part_[0]) | static_cast<uint32_t>(part_[1]) << 8 |
        static_cast<uint32_t>(part_[2]) << 16 | static_cast<uint32_t>(part_[3]) << 24);
}

void LXRelayConnection::queueInt(int32_t value, int64_t now) {
    auto v = static_cast<uint32_t>(value);
    uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out_.insert(out_.end(), bytes, bytes + 4);
    sendingQueued(4, now);
}

void LXRelayConnection::queueUnit(const uint8_t* body, uint32_t length, int64_t now) {
    queueInt(static_cast<int32_t>(length), now);
    out_.insert(out_.end(), body, body + length);
    sendingQueued(length, now);
}

// The place is an index into out_. With 4 bytes queued before it, keepInt() returns 4, and an int
// queued next lies at 8; sendable() stays 4 until the place is filled, then becomes 12.
size_t LXRelayConnection::keepInt(int64_t now) {
    size_t place = out_.size();
    out_.resize(place + 4, 0);
    kept_.push_back(place);
    sendingQueued(4, now);
    return place;
}

// Places may be filled in any order, but bytes leave only up to the first one still open: with 4
// and 8 kept, filling 8 first releases nothing.
void LXRelayConnection::fillInt(size_t place, int32_t value) {
    auto found = std::find(kept_.begin(), kept_.end(), place);
    if (found == kept_.end() || place + 4 > out_.size()) return;
    auto v = static_cast<uint32_t>(value);
    for (size_t i = 0; i < 4; ++i)
        out_[place + i] = static_cast<uint8_t>(v >> (8 * i));
    kept_.erase(found);
}

void LXRelayConnection::dropKept() {
    if (kept_.empty()) return;
    out_.resize(std::max(kept_.front(), sent_));
    kept_.clear();
}

// Only ever moves the deadline later: a due time of 5000 leaves a deadline of 8000 as it is.
void LXRelayConnection::sendingQueued(size_t bytes, int64_t now) {
    int64_t due = now + unitMilliseconds_ + LXSocket::unitAllowanceMilliseconds(bytes);
    if (!deadline_ || due > deadline_) deadline_ = due;
}

bool LXRelayConnection::isSecure() const {
    return socket_ && socket_->tls();
}

LXTLSStream* LXRelayConnection::tls() const {
    return socket_ ? socket_->tls() : nullptr;
}

bool LXRelayConnection::takeEstablished() {
    LXTLSStream* stream = tls();
    if (!stream || !stream->isEstablished() || established_) return false;
    established_ = true;
    return true;
}

// Bytes already taken off the socket by TLS no longer make the descriptor readable, so poll would
// not report them. A parked connection says false, because transfer() would not read them and the
// loop would spin.
bool LXRelayConnection::hasBuffered() const {
    LXTLSStream* stream = tls();
    return stream && isOpen() && (awaiting_ || ending_) && stream->hasBuffered();
}

NSString* LXRelayConnection::encryptionKey() const {
    return socket_ ? socket_->encryptionKey() : nullptr;
}

// True also while the handshake is still under way; transfer() tells the two apart with
// isEstablished().
bool LXRelayConnection::shake() {
    LXTLSStream* stream = tls();
    if (!stream || stream->isEstablished()) return true;
    LXTLSStream::Progress progress = stream->handshake();
    if (progress != LXTLSStream::Progress::Failed) return true;
    handshakeFailure_ = stream->failure();
    return false;
}

short LXRelayConnection::events() const {
    short events = 0;
    if (LXTLSStream* stream = tls()) {
        if (!stream->isEstablished()) return stream->wantsWrite() ? POLLOUT : POLLIN;
        if (stream->wantsWrite()) events |= POLLOUT;
    }
    if (sent_ < sendable()) events |= POLLOUT;
    // Ending reads only once the answer has left and the side is shut.
    if (awaiting_ || (ending_ && shut_ && discard_)) events |= POLLIN;
    return events;
}

bool LXRelayConnection::transfer() {
    if (!isOpen()) return false;
    if (!shake()) {
        socket_->dropTLS();
        endAfterDiscarding(kRefusedDiscard, now());
    }
    // No unit bytes move before the handshake is through; queued answers wait in out_.
    if (LXTLSStream* stream = tls(); stream && !stream->isEstablished()) return true;
    if (!flush()) {
        close();
        return false;
    }
    if (ending_ && sent_ == out_.size()) {
        if (!shut_) {
            // TLS says it ends before TCP does, so the peer reads an end.
            if (LXTLSStream* stream = tls(); stream && stream->isEstablished()) stream->shutdown();
            socket_->shutdownSending();
            shut_ = true;
        }
        if (!discard_) {
            close();
            return false;
        }
    }
    if ((awaiting_ || (ending_ && shut_)) && !receive()) {
        close();
        return false;
    }
    return true;
}

bool LXRelayConnection::flush() {
    while (sent_ < sendable()) {
        int64_t n = socket_->sendAvailable(out_.data() + sent_, sendable() - sent_);
        if (n < 0) return false;
        if (n == 0) return true; // later, when it is writable
        sent_ += static_cast<size_t>(n);
    }
    // out_ is not cleared while a place is kept, since that would shift the indices in kept_;
    // sent_ marks how far it has gone.
    if (!kept_.empty()) return true; // the rest waits for its answer
    out_.clear();
    sent_ = 0;
    return true;
}

bool LXRelayConnection::receive() {
    if (ending_) {
        // At most so much per call, so that a fast sender does not keep
        // the loop from the others.
        uint8_t scratch[16 * 1024];
        size_t budget = kLargestRead;
        while (discard_ && budget) {
            int64_t n = socket_->receiveAvailable(
                scratch, static_cast<size_t>(std::min<uint64_t>(discard_, sizeof scratch)));
            if (n < 0) return false;
            if (n == 0) return true;
            discard_ -= static_cast<uint64_t>(n);
            budget -= std::min(budget, static_cast<size_t>(n));
        }
        // False makes transfer() close the connection, here as the regular end and not as a
        // failure.
        return discard_ != 0; // all read away: done
    }
    while (have_ < need_) {
        // Room doubles only when what there is has filled: a part of 200000 bytes gets 65536, then
        // 131072, then 200000.
        if (have_ == part_.size()) part_.resize(std::min(need_, part_.size() * 2));
        size_t room = std::min(part_.size() - have_, kLargestRead);
        int64_t n = socket_->receiveAvailable(part_.data() + have_, room);
        if (n < 0) return false;
        if (n == 0) return true;
        have_ += static_cast<size_t>(n);
    }
    return true;
}

bool LXRelayConnection::isOpen() const {
    return socket_ && socket_->isValid();
}

int LXRelayConnection::descriptor() const {
    return socket_ ? socket_->descriptor() : -1;
}

// Lets go of the delta awaiting its answer and clears the deadline, so pastDeadline() no longer
// holds for a closed connection.
void LXRelayConnection::close() {
    if (socket_) socket_->close();
    request_.sent = nullptr;
    awaiting_ = ending_ = false;
    deadline_ = 0;
}
