// LXTLSStream: one TLS 1.3 connection over a connected, non-blocking TCP
// descriptor, on either side of a context (LXTLSContext). The handshake and
// every read and write move only what can move now and say what they wait
// for, so a poll loop (the relay) and a blocking caller with deadlines
// (LXSocket) drive it alike. Bytes go through send and recv of its own,
// never raising SIGPIPE.
//
// After the handshake: the peer's certificate (verified against the
// context's authorities; a client's also names the expected host), whether
// the session was resumed. Failures are kept in words ("the relay refused
// this user's certificate: it has expired").
//
// Does not own the descriptor (its socket does). One thread at a time.
#pragma once

#include "sync/LXCertificate.h"
#include "sync/LXTLSContext.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

class LXTLSStream {
public:
    enum class Progress { Done, WantRead, WantWrite, Failed };

    LXTLSStream() = default;
    ~LXTLSStream();
    LXTLSStream(const LXTLSStream&) = delete;
    LXTLSStream& operator=(const LXTLSStream&) = delete;

    // Prepares the connection on the descriptor; a client offers the
    // context's remembered session. False (failure() says why) when
    // OpenSSL cannot.
    [[nodiscard]] bool start(const LXTLSContext& context, int descriptor);
    // Moves the handshake on as far as it can now.
    Progress handshake();
    bool isEstablished() const { return established_; }

    // As LXSocket's receiveAvailable and sendAvailable: the bytes moved, 0
    // when nothing can move now (wantsWrite() tells whether it waits to
    // write), -1 once the peer closed or the connection failed.
    int64_t read(void* buffer, size_t capacity);
    int64_t write(const void* bytes, size_t length);
    // The last operation waits for the descriptor to take bytes.
    bool wantsWrite() const { return wantsWrite_; }
    // Bytes OpenSSL holds, deciphered or not yet, waiting to be read (poll
    // does not see them).
    bool hasBuffered() const;
    // Sends the closing alert, best effort.
    void shutdown();

    LXCertificate peerCertificate() const;
    bool resumed() const;
    // Why the handshake or the connection failed; empty while none did.
    const std::string& failure() const { return failure_; }

private:
    // The progress an OpenSSL result means; keeps the failure in words.
    Progress progressOf(int result);
    void keepFailure(unsigned long code);
    // OpenSSL's verification callback: keeps why a peer's certificate
    // fails, and refuses a client's that names no user.
    static int verifyPeer(int preverified, X509_STORE_CTX* store);

    SSL* ssl_ = nullptr;
    LXTLSContext context_;
    bool established_ = false;
    bool wantsWrite_ = false;
    std::string failure_;
    // Why our verification of the peer failed (set while verifying).
    std::string verifyFailure_;
};
