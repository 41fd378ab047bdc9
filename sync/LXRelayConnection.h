// LXRelayConnection: one client connection of the relay's serving loop. It
// holds the non-blocking socket, the part of a unit it awaits with the bytes
// of it that arrived, the bytes still to send, and the deadline by which the
// awaited unit (or the bytes being sent) must be through. It knows bytes and
// deadlines only; what a part means is the relay's affair, which keeps its
// notes on the request in request().
//
// Deadlines: a part that starts a unit must arrive within the unit time plus
// the allowance for its bytes (LXSocket::unitAllowanceMilliseconds), however
// the peer paces them; the rest of the same unit (a string's text after its
// length) adds only its own allowance. Bytes queued for sending get the same
// time. A connection past its deadline is dropped by the relay.
//
// An answer may keep its place (keepInt) and be filled in later
// (fillInt): a client that wrote several requests before reading reads
// their answers in the order of its requests, and nothing queued after a
// kept place leaves before it is filled.
//
// A connection of the secure protocol carries TLS (its socket's tls()):
// transfer() first moves the handshake on, within the deadline of the first
// unit; takeEstablished() tells the relay once that it is through, so it
// can learn the client from its certificate before serving a request.
//
// Owned by the relay's list of connections; only the serving thread uses it.
// Times are steady-clock milliseconds.
#pragma once

#include "foundation/NSObject.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class LXSocket;
class LXTLSStream;
class NSString;

class LXRelayConnection : public NSObject {
    QEL_CLASS(LXRelayConnection, NSObject)
public:
    enum class Phase : uint8_t {
        Command,
        PostAddresseeLength,
        PostAddressee,
        PostDeltaLength,
        PostDelta,
        FetchAddresseeLength,
        FetchAddressee,
        FetchGroupLength,
        FetchGroup,
        FetchParked, // another fetch for the same addressee is running
        FetchAnswer, // a delta was sent; its answer is awaited
        PostStoring, // read whole: waits for its round to make it durable
        FetchBatchAnswer, // a fetch in one go was sent; the count processed is awaited
        Ending,      // nothing more is read: last bytes out, then closed
    };
    // What the relay keeps about the request on this connection.
    struct Request {
        Phase phase = Phase::Command;
        std::string uniqueId;
        uint32_t textLength = 0; // of the string whose text is awaited
        uint32_t remaining = 0;  // deltas of a fetch still to send
        bool fetching = false;   // holds its addressee's fetch
        Ref<NSObject> sent;      // the delta awaiting its answer
        int32_t sentId = 0;
        // A fetch in one go (LXRelay::kFetchInOneGo): the deltas sent,
        // oldest first, awaiting the count processed.
        bool inOneGo = false;
        std::vector<std::pair<int32_t, Ref<NSObject>>> sentInOneGo;
        // The secure protocol: the unique id the client's certificate
        // names, once the relay has checked it; empty for the written one.
        std::string peer;
        // A post in a window (LXRelay::kPostInWindow).
        bool inWindow = false;
    };

    // The most read away from a client refused before its first request.
    static constexpr uint64_t kRefusedDiscard = 64 * 1024;

    // Takes over the accepted socket (made non-blocking here) and awaits the
    // command from now.
    Ref<LXRelayConnection>
    initWithSocket_unitMilliseconds_now(LXSocket* socket, int64_t unitMilliseconds, int64_t now);

    Request& request() { return request_; }
    static int64_t now();
    // Whether it speaks the secure protocol (TLS).
    bool isSecure() const;
    // True once, after the TLS handshake is through.
    bool takeEstablished();
    // Why the TLS handshake failed, once (then empty). The connection then
    // reads away what the refused client still sends, so that the client
    // reads the alert rather than a reset, and closes.
    std::string takeHandshakeFailure() { return std::exchange(handshakeFailure_, {}); }
    // Its TLS connection; null for the written protocol.
    LXTLSStream* tls() const;
    // Bytes that arrived already deciphered: to be served without waiting
    // for the descriptor.
    bool hasBuffered() const;
    // The key its data units are enciphered with (the written protocol).
    NSString* encryptionKey() const;

    // Awaits the next n bytes (see the deadlines above).
    void expect(uint32_t n, bool startsUnit, int64_t now);
    // Awaits nothing and has no deadline (a parked fetch).
    void expectNothing();
    // Ends the request: the queued bytes leave, the sending side is shut,
    // then up to n more bytes from the peer are read away (the rest of a
    // refused post, so that the peer sees the answer instead of a reset)
    // within one unit time, and the connection closes.
    void endAfterDiscarding(uint64_t n, int64_t now);
    // Ends the request: the queued bytes leave, then the connection closes.
    void end(int64_t now) { endAfterDiscarding(0, now); }

    // Whether every byte of the awaited part arrived; its bytes, and the
    // part as an int unit (little-endian).
    bool hasPart() const { return awaiting_ && have_ == need_; }
    const std::vector<uint8_t>& part() const { return part_; }
    int32_t partInt() const;

    // Queues bytes to send (an int unit, a unit head and body).
    void queueInt(int32_t value, int64_t now);
    void queueUnit(const uint8_t* body, uint32_t length, int64_t now);
    // Keeps the place of an int unit whose value comes later; its place.
    size_t keepInt(int64_t now);
    // Fills a kept place (once; others are ignored).
    void fillInt(size_t place, int32_t value);
    // Places kept and not yet filled.
    size_t keptCount() const { return kept_.size(); }
    // Forgets the first unfilled place and everything queued after it (the
    // connection is ending without those answers).
    void dropKept();
    // One of the connection's posts in a window was refused or not stored:
    // the later ones are refused too.
    bool windowBroken() const { return windowBroken_; }
    void breakWindow() { windowBroken_ = true; }

    // The poll events it waits for; 0 while parked. During the TLS
    // handshake, what the handshake waits for.
    short events() const;
    // Moves the bytes that can move now, without blocking; false once the
    // connection has closed (the peer ended or failed, or it was done).
    bool transfer();
    bool pastDeadline(int64_t now) const { return deadline_ && now > deadline_; }
    int64_t deadline() const { return deadline_; }
    bool isOpen() const;
    int descriptor() const;
    void close();

private:
    bool receive();
    bool flush();
    // Moves the TLS handshake on; false when it failed.
    bool shake();
    void sendingQueued(size_t bytes, int64_t now);

    Ref<LXSocket> socket_;
    Request request_;
    int64_t unitMilliseconds_ = 0;
    int64_t deadline_ = 0; // 0: none
    // The awaited part: need_ bytes, have_ of them arrived; room grows with
    // what arrives, so announcing much and sending little costs little.
    std::vector<uint8_t> part_;
    size_t need_ = 0;
    size_t have_ = 0;
    bool awaiting_ = false;
    // Ending: bytes to read away before closing.
    bool ending_ = false;
    uint64_t discard_ = 0;
    // Bytes to send, from out_[sent_] on, up to the first kept place.
    std::vector<uint8_t> out_;
    std::vector<size_t> kept_; // ascending
    size_t sendable() const { return kept_.empty() ? out_.size() : kept_.front(); }
    size_t sent_ = 0;
    bool windowBroken_ = false;
    bool shut_ = false;
    bool established_ = false;
    std::string handshakeFailure_;
};
