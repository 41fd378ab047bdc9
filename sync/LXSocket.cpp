/*
 * Sends and receives typed values, strings, data and archived objects as units over one IPv4 TCP
 * connection. The typed sends end in sendAll and the typed reads in readBytesWithLength; both give
 * a whole unit one deadline and go through the TLS stream when there is one, else straight to the
 * socket. receiveAvailable and sendAvailable move what they can without waiting, for callers that
 * do their own polling. A closed socket has fd_ at -1, which the transfers test before using the
 * descriptor. Starting TLS drops the encryption key, so data is then no longer encrypted
 * separately.
 */
#include "sync/LXSocket.h"

#include "foundation/Coding.h"
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSData.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "sync/LXTLSContext.h"
#include "sync/LXTLSStream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

QEL_DEFINE_CLASS(LXSocket)

namespace {

// The steady clock is used because deadlines are compared with it: a change of the system's time
// must not shorten or stretch a wait.
int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Small units leave at once instead of waiting for the peer's delayed
// acknowledgement of the previous one.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

LXSocket::LXSocket() = default;

LXSocket::~LXSocket() {
    close();
}

Ref<LXSocket> LXSocket::socket() {
    return alloc()->init();
}

Ref<LXSocket> LXSocket::socketWithEncryptionKey(NSString* key) {
    return alloc()->initWithEncryptionKey(key);
}

// Returns the object even when no descriptor could be had; fd_ is then negative and the later
// calls fail by themselves. SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
Ref<LXSocket> LXSocket::init() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0)
        LogMessage("Error at socket(): %d", errno);
    else
        setNoDelay(fd_);
    return Ref<LXSocket>(this);
}

Ref<LXSocket> LXSocket::initWithEncryptionKey(NSString* key) {
    init();
    key_ = key;
    return Ref<LXSocket>(this);
}

// Takes over the handle: close() and the destructor close it, so the caller must not. A negative
// handle gives a closed socket.
Ref<LXSocket> LXSocket::initWithCSocket(int handle) {
    fd_ = handle;
    if (fd_ >= 0) setNoDelay(fd_);
    return Ref<LXSocket>(this);
}

bool LXSocket::bindToPort(uint16_t port) {
    if (fd_ < 0) return false;
    // Lets a restarted server bind again while connections of the previous run are still in
    // TIME_WAIT. It has to be set before bind.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LogMessage("bind() failed: %d.", errno);
        // A failed bind closes the socket, so another attempt needs a new object; a failed listen
        // leaves it open.
        close();
        return false;
    }
    return true;
}

bool LXSocket::bindToAddress_port(NSString* address, uint16_t port) {
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes only dotted IPv4 text, not host names. It sets no errno for malformed text,
    // so EINVAL is logged instead.
    if (!address || ::inet_pton(AF_INET, address->UTF8String(), &addr.sin_addr) != 1) {
        LogMessage("bind() failed: %d.", EINVAL);
        close();
        return false;
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LogMessage("bind() failed: %d.", errno);
        close();
        return false;
    }
    return true;
}

bool LXSocket::listen(int backlog) {
    if (fd_ < 0) return false;
    if (::listen(fd_, backlog) != 0) {
        LogMessage("listen() failed: %d.", errno);
        return false;
    }
    return true;
}

// Gives an empty reference on failure; an interrupted call is repeated. With a non-blocking
// listener, empty can simply mean that nobody is waiting.
Ref<LXSocket> LXSocket::accept() {
    if (fd_ < 0) return {};
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    Ref<LXSocket> connection = alloc()->initWithCSocket(fd);
    // The connection inherits the listener's key. A time-out set on the listener is not passed on.
    connection->key_ = key_;
    return connection;
}

Ref<NSString> LXSocket::resolveHostName(NSString* name) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
    // address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const char* host = name && name->byteLength() ? name->UTF8String() : nullptr;
    // No name: the local machine, as the platform resolves an empty name.
    if (::getaddrinfo(host ? host : "localhost", nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    auto* addr = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    bool ok = ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) return {};
    return NSString::stringWithUTF8String(text);
}

bool LXSocket::connect_port(NSString* host, uint16_t port) {
    if (fd_ < 0) return false;
    Ref<NSString> dotted = resolveHostName(host);
    if (!dotted) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, dotted->UTF8String(), &addr.sin_addr) != 1) return false;
    int rc;
    do {
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool LXSocket::setTimeoutSeconds(int seconds) {
    if (fd_ < 0) return false;
    // Zero or less switches the deadline off: deadlineFor then returns 0, and waitFor waits
    // without limit.
    timeoutSeconds_ = seconds > 0 ? seconds : 0;
    return true;
}

int64_t LXSocket::unitAllowanceMilliseconds(uint64_t bytes) {
    // Multiplies before dividing, so units below one second's worth still get their milliseconds.
    // A unit of twice kSlowestBytesPerSecond gets 2000.
    return static_cast<int64_t>(bytes * 1000 / kSlowestBytesPerSecond);
}

int64_t LXSocket::deadlineFor(uint64_t bytes) const {
    if (timeoutSeconds_ <= 0) return 0;
    // The base time plus the allowance for the size: with a time-out of 30 seconds and a unit
    // worth 2000 ms, the deadline is 32000 ms from now.
    return nowMilliseconds() + int64_t{timeoutSeconds_} * 1000 + unitAllowanceMilliseconds(bytes);
}

// Waits until the socket is ready or the deadline has passed; a deadline of 0 means none.
bool LXSocket::waitFor(short events, int64_t deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            // Worked out anew in each turn, so interruptions by signals do not extend the wait.
            int64_t left = deadline - nowMilliseconds();
            if (left <= 0) return false;
            // poll takes an int. A longer remainder is waited for in pieces: when a piece runs
            // out, poll returns 0 and the loop goes on.
            wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        pollfd entry{fd_, events, 0};
        int n = ::poll(&entry, 1, wait);
        if (n > 0) return true; // ready, or an error the transfer itself reports
        if (n < 0 && errno != EINTR) return false;
    }
}

bool LXSocket::setNonBlocking() {
    if (fd_ < 0) return false;
    int flags = ::fcntl(fd_, F_GETFL, 0);
    // The flags are read first and added to, so the others set on the descriptor survive.
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns the number of bytes received, 0 when nothing is there yet, and -1 when the peer has
// closed or the connection failed.
int64_t LXSocket::receiveAvailable(void* buffer, size_t capacity) {
    if (fd_ < 0) return -1;
    if (tls_) return tls_->read(buffer, capacity);
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return n;
        // recv gives 0 at the end of the stream, but also for a buffer without room; only the
        // first is an end.
        if (n == 0) return capacity ? -1 : 0;
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? 0 : -1;
    }
}

// May take fewer bytes than offered, or 0 when the system's buffer is full; the caller keeps the
// rest and offers it again later.
int64_t LXSocket::sendAvailable(const void* bytes, size_t length) {
    if (fd_ < 0) return -1;
    if (tls_) return tls_->write(bytes, length);
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t n = ::send(fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? 0 : -1;
    }
}

// Closes one direction only: the peer sees the end of the stream, while its own bytes can still be
// received.
void LXSocket::shutdownSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The port in host byte order, 0 on failure. After binding to port 0 this tells which one the
// system chose.
uint16_t LXSocket::localPort() const {
    if (fd_ < 0) return 0;
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool LXSocket::waitReadable(int milliseconds) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    // A hang-up or error counts as readable too, and the next read reports it. Negative
    // milliseconds wait without limit; an interruption by a signal gives false.
    return ::poll(&entry, 1, milliseconds) > 0;
}

void LXSocket::close() {
    // The TLS shutdown still needs the descriptor, so it comes before ::close. Setting fd_ to -1
    // afterwards makes a repeated close do nothing, which the destructor relies on.
    if (tls_ && fd_ >= 0) tls_->shutdown();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Runs the handshake to its end, waiting as needed. Each failure after the first check closes the
// socket, so the connection cannot go on unencrypted.
Status LXSocket::startTLS(const LXTLSContext& context) {
    if (fd_ < 0) return Status::Error("not connected");
    tls_ = std::make_unique<LXTLSStream>();
    key_ = nullptr;
    if (!tls_->start(context, fd_)) {
        // The message is taken before close(), which calls into the same stream.
        Status failed = Status::Error(tls_->failure());
        close();
        return failed;
    }
    // One deadline for the whole handshake, with no allowance for bytes; a peer that answers in
    // small steps does not gain time.
    int64_t deadline = deadlineFor(0);
    for (;;) {
        LXTLSStream::Progress progress = tls_->handshake();
        if (progress == LXTLSStream::Progress::Done) return Status::OK();
        if (progress == LXTLSStream::Progress::Failed) break;
        if (!waitForTLS(deadline)) {
            Status late = Status::Error("the TLS handshake took too long");
            close();
            return late;
        }
    }
    Status failed = Status::Error(tls_->failure());
    close();
    return failed;
}

void LXSocket::dropTLS() {
    // Later transfers use the plain socket, and close() skips the TLS shutdown. The key that
    // starting TLS dropped does not come back.
    tls_.reset();
}

// Unlike startTLS, this neither drives the handshake nor waits, and it leaves the socket open when
// the start fails; both are the caller's part.
bool LXSocket::attachTLS(const LXTLSContext& context) {
    if (fd_ < 0) return false;
    tls_ = std::make_unique<LXTLSStream>();
    key_ = nullptr;
    return tls_->start(context, fd_);
}

bool LXSocket::waitForTLS(int64_t deadline) {
    // The stream decides the direction, not the operation: a TLS read may first have to write, and
    // a write may have to read.
    return waitFor(tls_->wantsWrite() ? POLLOUT : POLLIN, deadline);
}

bool LXSocket::sendAllTLS(const void* head, uint32_t headLength, const void* body,
                          uint32_t bodyLength, int64_t deadline) {
    // One buffer, so a unit leaves in one TLS record when it fits.
    std::vector<uint8_t> bytes(headLength + size_t{bodyLength});
    // The lengths are tested because head or body may be null when empty, and memcpy must not get
    // a null pointer even for 0 bytes.
    if (headLength) std::memcpy(bytes.data(), head, headLength);
    if (bodyLength) std::memcpy(bytes.data() + headLength, body, bodyLength);
    size_t sent = 0;
    while (sent < bytes.size()) {
        int64_t n = tls_->write(bytes.data() + sent, bytes.size() - sent);
        if (n < 0) return false;
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A write that took nothing is repeated with the same pointer and length once the socket
        // is ready.
        if (!waitForTLS(deadline)) return false;
    }
    return true;
}

// The TLS side of readBytesWithLength, which has already given *out its first room. That must not
// be empty for a length above 0, as doubling would never make it grow.
bool LXSocket::readTLS(uint32_t length, std::vector<uint8_t>* out, int64_t deadline) {
    size_t have = 0;
    while (have < length) {
        if (fd_ < 0) break;
        if (have == out->size()) out->resize(std::min<size_t>(length, out->size() * 2));
        int64_t n = tls_->read(out->data() + have, out->size() - have);
        if (n < 0) break;
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        if (!waitForTLS(deadline)) break;
    }
    if (have == length) return true;
    out->clear();
    return false;
}

// From here until sendHeld, sendAll only collects the bytes, so several units can leave together.
void LXSocket::holdUnits() {
    holding_ = true;
}

bool LXSocket::sendHeld() {
    // Cleared first, as sendAll would otherwise put the bytes straight back into held_.
    holding_ = false;
    std::vector<uint8_t> held = std::move(held_);
    held_.clear();
    // With nothing held, the result only says whether the socket is still open.
    if (held.empty()) return fd_ >= 0;
    if (held.size() > UINT32_MAX) return false;
    // The held units go out as one transfer, under a single deadline worked out from their total
    // size.
    return sendAll(held.data(), static_cast<uint32_t>(held.size()), nullptr, 0);
}

// Sends head and body as one unit. After false, part of it may already have left, so the peer can
// no longer find the start of a next unit on this connection.
bool LXSocket::sendAll(const void* head, uint32_t headLength, const void* body,
                       uint32_t bodyLength) {
    if (fd_ < 0) return false;
    if (holding_) {
        const auto* h = static_cast<const uint8_t*>(head);
        const auto* b = static_cast<const uint8_t*>(body);
        if (headLength) held_.insert(held_.end(), h, h + headLength);
        if (bodyLength) held_.insert(held_.end(), b, b + bodyLength);
        // True means collected here, not sent; a failure to send shows up in sendHeld.
        return true;
    }
    int64_t deadline = deadlineFor(uint64_t{headLength} + bodyLength);
    if (tls_) return sendAllTLS(head, headLength, body, bodyLength, deadline);
    // iovec has no const variant; sendmsg only reads from the parts.
    iovec parts[2] = {{const_cast<void*>(head), headLength}, {const_cast<void*>(body), bodyLength}};
    int first = 0;
    while (first < 2) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        // MSG_DONTWAIT keeps a blocking descriptor from waiting inside sendmsg, where the deadline
        // would not apply.
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wouldBlock(errno) && waitFor(POLLOUT, deadline)) continue;
            return false;
        }
        auto sent = static_cast<size_t>(n);
        // Skips the parts that went out whole. With a head of 4, a body of 10 and 6 bytes sent,
        // the head is done and 2 remain, so the body goes on at offset 2 with 8 left. An empty
        // body is passed over as well, since 0 >= 0.
        while (first < 2 && sent >= parts[first].iov_len) {
            sent -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
    return true;
}

bool LXSocket::sendBytes_length(const void* bytes, uint32_t length) {
    return sendAll(bytes, length, nullptr, 0);
}

bool LXSocket::readBytesWithLength(uint32_t length, std::vector<uint8_t>* out) {
    // Room grows with what arrives: a peer that announces much and sends
    // little costs little.
    constexpr size_t kFirstRoom = 64 * 1024;
    out->resize(std::min<size_t>(length, kFirstRoom));
    // The whole transfer has one deadline, however the bytes are paced.
    int64_t deadline = deadlineFor(length);
    if (tls_) return readTLS(length, out, deadline);
    size_t have = 0;
    while (have < length) {
        if (fd_ < 0) break;
        // The room doubles only once it is full: for 200000 bytes it goes from 65536 to 131072 and
        // then to 200000, capped at the length.
        if (have == out->size()) out->resize(std::min<size_t>(length, out->size() * 2));
        ssize_t n = ::recv(fd_, out->data() + have, out->size() - have, MSG_DONTWAIT);
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno) && waitFor(POLLIN, deadline)) continue;
        break; // closed, past the deadline or failed
    }
    if (have == length) return true;
    // A partial unit is never handed out: on failure the buffer is empty.
    out->clear();
    return false;
}

bool LXSocket::sendInt(int32_t value) {
    uint8_t bytes[4];
    coding::EncodeFixed32(bytes, static_cast<uint32_t>(value));
    return sendBytes_length(bytes, 4);
}

// Gives 0 on failure as well as for a received 0. Where the two must differ, as for lengths,
// readLength is used.
int32_t LXSocket::readInt() {
    std::vector<uint8_t> bytes;
    if (!readBytesWithLength(4, &bytes)) return 0;
    return static_cast<int32_t>(coding::DecodeFixed32(bytes.data()));
}

bool LXSocket::sendShort(int16_t value) {
    uint8_t bytes[2];
    coding::EncodeFixed16(bytes, static_cast<uint16_t>(value));
    return sendBytes_length(bytes, 2);
}

int16_t LXSocket::readShort() {
    std::vector<uint8_t> bytes;
    if (!readBytesWithLength(2, &bytes)) return 0;
    return static_cast<int16_t>(coding::DecodeFixed16(bytes.data()));
}

// A long takes 4 bytes on the wire, just like an int, whatever size the platform gives the type.
bool LXSocket::sendLong(int32_t value) {
    return sendInt(value);
}

int32_t LXSocket::readLong() {
    return readInt();
}

// Reads a length prefix; -1 stands for a failed read or a length out of range, so 0 remains a
// valid length.
int64_t LXSocket::readLength() {
    std::vector<uint8_t> bytes;
    if (!readBytesWithLength(4, &bytes)) return -1;
    auto n = static_cast<int32_t>(coding::DecodeFixed32(bytes.data()));
    // Checked before anything is read for it, so the announced length cannot exceed the configured
    // maximum. The test for negative comes first, which makes the unsigned comparison sound.
    if (n < 0 || static_cast<uint32_t>(n) > Settings::maxMessageBytes()) return -1;
    return n;
}

bool LXSocket::sendString(NSString* text) {
    std::string_view bytes = text ? text->view() : std::string_view();
    uint8_t head[4];
    // The length leaves out the zero byte that follows the text: "ab" goes out as the length 2 and
    // then 3 bytes, 7 in all. A null text is sent like an empty one.
    coding::EncodeFixed32(head, static_cast<uint32_t>(bytes.size()));
    // The text and its terminating zero byte, which UTF8String provides.
    const char* body = text ? text->UTF8String() : "";
    return sendAll(head, 4, body, static_cast<uint32_t>(bytes.size()) + 1);
}

Ref<NSString> LXSocket::readString() {
    int64_t n = readLength();
    if (n < 0) return {};
    std::vector<uint8_t> bytes;
    // One byte more than announced, for the terminating zero; left unread, it would be taken for
    // the start of the next unit.
    if (!readBytesWithLength(static_cast<uint32_t>(n) + 1, &bytes)) return {};
    // The text is at most the n announced bytes, also when the peer did not
    // put the zero byte after them.
    std::string text(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n));
    // Text with a zero byte inside ends there.
    size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    return NSString::stringWithStdString(std::move(text));
}

bool LXSocket::sendData(NSData* data) {
    uint32_t n = data ? data->length() : 0;
    // The encryption works on the object itself, so with a key the caller's data holds the
    // encrypted bytes afterwards.
    if (data && key_) data->encryptWithKey(key_);
    uint8_t head[4];
    coding::EncodeFixed32(head, n);
    return sendAll(head, 4, n ? data->bytes() : nullptr, n);
}

Ref<NSData> LXSocket::readData() {
    int64_t n = readLength();
    // An announced length of 0 and a failed read both give an empty reference.
    if (n <= 0) return {};
    std::vector<uint8_t> bytes;
    if (!readBytesWithLength(static_cast<uint32_t>(n), &bytes)) return {};
    Ref<NSData> data = Ref<NSData>::adopt(new NSData(std::move(bytes)));
    // Both ends need the same key, or none: the unit carries no sign of whether it is encrypted.
    if (key_) data->decryptWithKey(key_);
    return data;
}

bool LXSocket::sendObject(NSObject* object) {
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(object);
    if (!archive) return false;
    // The archive was made for this call, so encrypting it in place does not touch the object.
    return sendData(archive);
}

Ref<NSObject> LXSocket::readObject() {
    Ref<NSData> data = readData();
    // Nothing received, or a unit of length 0, gives an empty reference without trying to
    // unarchive.
    if (!data) return {};
    return NSUnarchiver::unarchiveObjectWithData(data);
}
