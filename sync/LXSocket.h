// LXSocket: an IPv4 TCP stream socket with typed units, the only network
// class of the system. Blocking by default; a serving loop may make a
// connection non-blocking and move its bytes itself (receiveAvailable,
// sendAvailable).
//
// Units on the wire (little-endian, no other framing): int and long are 4
// bytes, short 2; a string is an int byte count, the UTF-8 bytes and one zero
// byte; a data unit is an int byte count and the bytes, enciphered with the
// socket's key when it has one; an object is a data unit holding its archive.
// Announced lengths above Settings::maxMessageBytes() (or negative) fail the
// read instead of allocating. Writes never raise SIGPIPE. With a timeout,
// each transfer (a unit's length, a unit's bytes) must complete within it,
// however the peer paces its bytes: a peer dripping a byte now and then
// cannot hold the reader longer.
//
// TLS: startTLS (a client, handshaking within the timeout) or attachTLS (a
// serving loop, which moves the handshake on itself: tls()) puts a TLS 1.3
// connection between the units and the descriptor; from then on every
// transfer, also receiveAvailable and sendAvailable, goes through it. A
// socket with TLS carries no key: TLS protects the bytes.
//
// Owns its descriptor (closed on release), its TLS connection, and retains
// its key. Not locked: one thread at a time uses a socket.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LXTLSContext;
class LXTLSStream;
class NSData;
class NSString;

class LXSocket : public NSObject {
    QEL_CLASS(LXSocket, NSObject)
public:
    LXSocket();
    ~LXSocket() override;

    // A new socket without key, or with the key.
    static Ref<LXSocket> socket();
    static Ref<LXSocket> socketWithEncryptionKey(NSString* key);

    // Creates the TCP socket. On failure logs "Error at socket(): %d" and
    // yields the object with an unusable handle: every later call fails.
    Ref<LXSocket> init();
    Ref<LXSocket> initWithEncryptionKey(NSString* key);
    // Wraps an already connected descriptor (taken over); no key.
    Ref<LXSocket> initWithCSocket(int handle);

    // Binds to the port on every local address (SO_REUSEADDR, so a restarted
    // server gets its port back at once). On failure logs "bind() failed: %d."
    // with errno, closes the handle and answers false.
    [[nodiscard]] bool bindToPort(uint16_t port);
    // The same on one local IPv4 address in dotted form ("127.0.0.1"); an
    // address that is no such text fails like a refused bind.
    [[nodiscard]] bool bindToAddress_port(NSString* address, uint16_t port);
    // Starts listening; on failure logs "listen() failed: %d." and answers
    // false.
    [[nodiscard]] bool listen(int backlog);
    // The next connection, carrying this socket's key; nothing when accepting
    // fails (no log line).
    Ref<LXSocket> accept();
    // Resolves host and connects to it on port; false when the name is
    // unknown or the peer cannot be reached (no log line).
    [[nodiscard]] bool connect_port(NSString* host, uint16_t port);
    // The first IPv4 address of the name in dotted form; an empty name is the
    // local machine. Nothing when the name does not resolve.
    Ref<NSString> resolveHostName(NSString* name);

    // Deadline of every later transfer: the seconds, plus the time the
    // transfer's bytes take at the slowest rate a peer is granted
    // (unitAllowanceMilliseconds); 0 waits for ever. A transfer that misses
    // its deadline fails like a closed connection. False on an unusable
    // socket.
    bool setTimeoutSeconds(int seconds);
    // The extra time a transfer of that many bytes is granted beyond the
    // timeout: a legitimate big unit on a slow line still arrives.
    static int64_t unitAllowanceMilliseconds(uint64_t bytes);
    static constexpr uint32_t kSlowestBytesPerSecond = 64 * 1024;
    // The port the socket is bound to (after bindToPort with 0: the one the
    // system chose); 0 when unknown.
    uint16_t localPort() const;
    // Closes the descriptor now; later transfers fail.
    void close();
    bool isValid() const { return fd_ >= 0; }
    // Waits up to the milliseconds for a connection or data to read (or the
    // peer closing); false on timeout, a signal or an unusable socket.
    bool waitReadable(int milliseconds);
    NSString* encryptionKey() const { return key_.get(); }

    // For serving loops. The descriptor to poll; -1 once closed.
    int descriptor() const { return fd_; }
    // Later reads and writes never block (also accept on a listening
    // socket: nothing when no connection waits). False on failure.
    bool setNonBlocking();
    // Reads what has arrived, at most capacity bytes: their number, 0 when
    // nothing is there yet, -1 when the peer closed or the read failed.
    int64_t receiveAvailable(void* buffer, size_t capacity);
    // Sends as much as the system takes now: the number of bytes, 0 when
    // none fit yet, -1 when the connection failed.
    int64_t sendAvailable(const void* bytes, size_t length);
    // Ends the sending side (the peer reads the end after what was sent);
    // reading goes on.
    void shutdownSending();

    // A client's TLS handshake on the connected socket, within the timeout
    // (setTimeoutSeconds); the cause when it fails (the socket is closed).
    [[nodiscard]] Status startTLS(const LXTLSContext& context);
    // A serving side's TLS on the accepted socket; the handshake is moved on
    // by the caller (tls()->handshake()). False when it cannot start.
    [[nodiscard]] bool attachTLS(const LXTLSContext& context);
    // The TLS connection; nothing without one.
    LXTLSStream* tls() const { return tls_.get(); }
    // Forgets a failed TLS connection: later transfers move plain bytes (a
    // serving side reads away what a refused peer still sends).
    void dropTLS();

    // Units sent from now on are held (each send answers true) and leave
    // together on sendHeld(), in one transfer: a window of requests goes at
    // once rather than unit by unit. The caller bounds what it holds.
    void holdUnits();
    // Sends what was held and ends holding; true when every byte was sent.
    [[nodiscard]] bool sendHeld();

    // True only when every byte was sent.
    [[nodiscard]] bool sendBytes_length(const void* bytes, uint32_t length);
    // Exactly n bytes; false (out emptied) when the peer closes, the read
    // times out or fails first.
    [[nodiscard]] bool readBytesWithLength(uint32_t length, std::vector<uint8_t>* out);

    bool sendInt(int32_t value);
    // 0 when the read fails.
    int32_t readInt();
    bool sendShort(int16_t value);
    int16_t readShort();
    bool sendLong(int32_t value);
    int32_t readLong();
    // The string unit; an absent string is sent as the empty text.
    bool sendString(NSString* text);
    // The text up to the first zero byte; nothing when the read fails or the
    // length is negative or too large.
    Ref<NSString> readString();
    // Enciphers data in place first when the socket has a key (the caller's
    // object changes; the cipher is its own inverse). True when length and
    // bytes were sent.
    bool sendData(NSData* data);
    // Nothing for n = 0, a failed read, or a negative or too large n.
    Ref<NSData> readData();
    // The root-object archive of object as a data unit; false when it cannot
    // be archived or sent.
    bool sendObject(NSObject* object);
    // The decoded root object of the next data unit; nothing when no data
    // arrives or it does not decode.
    Ref<NSObject> readObject();

private:
    // One unit's bytes in a single send call, so a unit never leaves in
    // pieces waiting for the peer's acknowledgement.
    bool sendAll(const void* head, uint32_t headLength, const void* body, uint32_t bodyLength);
    // A length announced by the peer, or -1 when the read fails or the
    // length is out of bounds.
    int64_t readLength();
    // Waits until the descriptor is ready for events or the deadline
    // (steady-clock milliseconds, 0 = none) passes; false then.
    bool waitFor(short events, int64_t deadline);
    int64_t deadlineFor(uint64_t bytes) const;

    // The same over TLS.
    bool sendAllTLS(const void* head, uint32_t headLength, const void* body, uint32_t bodyLength,
                    int64_t deadline);
    bool readTLS(uint32_t length, std::vector<uint8_t>* out, int64_t deadline);
    // Waits for what the TLS connection waits for.
    bool waitForTLS(int64_t deadline);

    int fd_ = -1;
    int timeoutSeconds_ = 0;
    bool holding_ = false;
    std::vector<uint8_t> held_;
    Ref<NSString> key_;
    std::unique_ptr<LXTLSStream> tls_;
};
