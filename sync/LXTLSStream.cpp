/*
 * Runs one TLS connection over a connected descriptor without ever blocking. start() ties an SSL
 * object to the descriptor through a small BIO of its own; handshake() is then called again after
 * each wait until it is Done, and only then do read() and write() move bytes. Each OpenSSL result
 * that is no success goes through progressOf(), which notes in wantsWrite_ what to wait for, or
 * keeps the first cause in failure_. verifyPeer() leaves its more exact reason in verifyFailure_,
 * which goes before OpenSSL's general one.
 */
#include "sync/LXTLSStream.h"

#include "sync/LXOpenSSL.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <mutex>
#include <sys/socket.h>

namespace {

// A descriptor BIO that sends with MSG_NOSIGNAL: a peer that went away
// fails the write instead of ending the process.
int descriptorOf(BIO* bio) {
    // The BIO's data pointer holds the descriptor number itself, so there is nothing to allocate
    // or free.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// MSG_DONTWAIT keeps this from blocking even on a blocking descriptor, so the caller can wait with
// its own deadline. The retry flags are cleared first, as a flag left from an earlier call would
// make a real failure look like a wait.
int bioWrite(BIO* bio, const char* bytes, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(descriptorOf(bio), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    // This flag is what turns the failed call into WANT_WRITE in progressOf; without it the
    // connection counts as broken.
    if (retryable(errno)) BIO_set_retry_write(bio);
    return 0;
}

int bioRead(BIO* bio, char* buffer, size_t capacity, size_t* got) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(descriptorOf(bio), buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return 1;
    }
    // A result of 0 is the peer's close and gets no retry flag, or the caller would wait for bytes
    // that cannot come.
    if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
    return 0; // closed, or failed
}

long bioControl(BIO*, int command, long, void*) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 for a
    // failure.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Leaves the descriptor open: it belongs to the socket, which closes it.
int bioDestroy(BIO*) {
    return 1;
}

BIO_METHOD* descriptorMethod() {
    // Made once for the process, on first use, and shared by all streams; null when OpenSSL cannot
    // allocate it, which start() checks.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel socket");
        if (!m) return m;
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

int streamIndex() {
    // One slot for the process, under which each SSL object carries its stream for verifyPeer.
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// What a TLS alert from the peer means for this side, in words.
std::string alertText(int reason, bool server) {
    // An alert about a certificate speaks of the one this side showed, so a client whose
    // certificate ran out reads "the relay refused this user's certificate: it has expired".
    const char* mine = server ? "the client refused the relay's certificate"
                              : "the relay refused this user's certificate";
    switch (reason) {
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return std::string(mine) + ": it has expired";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return std::string(mine) + ": it is not of a pool it serves";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        return std::string(mine) + ": it is revoked";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return mine;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return server ? "the relay's certificate was refused"
                      : "the relay requires a certificate of the pool";
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "the client showed no certificate of the pool";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_VERSION_NUMBER:
        return "the peer does not speak TLS 1.3";
    default:
        // Empty lets keepFailure fall back on OpenSSL's own words.
        return {};
    }
}

} // namespace

LXTLSStream::~LXTLSStream() {
    // Frees the BIO too. It runs before context_ is destroyed, so the State the callbacks use is
    // still there.
    if (ssl_) SSL_free(ssl_);
}

// OpenSSL calls this for the certificates of the peer's chain in a full handshake; a resumed one
// sends none. Answering 0 stops the check and fails the handshake.
int LXTLSStream::verifyPeer(int preverified, X509_STORE_CTX* store) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* stream = ssl ? static_cast<LXTLSStream*>(SSL_get_ex_data(ssl, streamIndex())) : nullptr;
    if (!stream) return preverified;
    bool server = stream->context_.isServer();
    const char* whose = server ? "the user's certificate" : "the relay's certificate";
    X509* at = X509_STORE_CTX_get_current_cert(store);
    if (!preverified) {
        if (stream->verifyFailure_.empty()) {
            int error = X509_STORE_CTX_get_error(store);
            LXCertificate failing = LXCertificate::share(at);
            stream->verifyFailure_ =
                std::string(whose) + ": " + LXCertificate::verifyErrorText(error, failing);
        }
        return 0;
    }
    // Depth 0 is the peer's own certificate; the authorities above it need not name a user. A
    // valid chain is thus not enough for a server.
    if (server && X509_STORE_CTX_get_error_depth(store) == 0 &&
        LXCertificate::share(at).uniqueId().empty()) {
        stream->verifyFailure_ = "the certificate names no user of the pool";
        // The chain itself passed, so the error must be set here for OpenSSL to report a refusal.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

bool LXTLSStream::start(const LXTLSContext& context, int descriptor) {
    // The copy keeps the shared State alive as long as this stream.
    context_ = context;
    LXOpenSSL::clearErrors();
    if (!context.handle() || descriptor < 0 || !descriptorMethod()) {
        failure_ = "TLS: no context or connection";
        return false;
    }
    ssl_ = SSL_new(context.handle());
    BIO* bio = ssl_ ? BIO_new(descriptorMethod()) : nullptr;
    if (!bio) {
        failure_ = "TLS: " + LXOpenSSL::errorText("cannot make the connection");
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
    // Given as both reader and writer, the BIO's single reference passes to the SSL object.
    SSL_set_bio(ssl_, bio, bio);
    // The address is stored, so the stream must stay where it is in memory.
    SSL_set_ex_data(ssl_, streamIndex(), this);
    // Adds the callback but keeps the context's mode, so a server goes on requiring a certificate.
    SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), verifyPeer);
    if (context.isServer()) {
        SSL_set_accept_state(ssl_);
        return true;
    }
    const std::string& host = context.host();
    // An address is matched against the certificate's IP entries and not sent as server name,
    // which TLS allows for DNS names only; any other text is matched as a DNS name and sent.
    LXOpenSSL::Owned<ASN1_STRING> ip(a2i_IPADDRESS(host.c_str()));
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1
                    : SSL_set1_host(ssl_, host.c_str()) == 1 &&
                          SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    if (!named) {
        failure_ = "TLS: cannot expect the host '" + host + "'";
        return false;
    }
    // Only an offer: a relay that no longer knows the session goes on with a full handshake.
    if (SSL_SESSION* session = context.takeSession()) {
        SSL_set_session(ssl_, session);
        SSL_SESSION_free(session); // the connection holds its own reference
    }
    SSL_set_connect_state(ssl_);
    return true;
}

LXTLSStream::Progress LXTLSStream::handshake() {
    if (!ssl_) return Progress::Failed;
    if (established_) return Progress::Done;
    // SSL_get_error also looks at the thread's error queue, so an entry left by other work would
    // turn a mere wait into a failure.
    LXOpenSSL::clearErrors();
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        // In TLS 1.3 a client gets here before the relay has judged its certificate; a refusal
        // then arrives as an alert in a later read.
        established_ = true;
        wantsWrite_ = false;
        return Progress::Done;
    }
    return progressOf(result);
}

// Must directly follow the SSL call on the same thread, since it reads that call's error state.
// The direction wanted need not be that of the call: a read may have to wait for writing.
LXTLSStream::Progress LXTLSStream::progressOf(int result) {
    int error = SSL_get_error(ssl_, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        wantsWrite_ = false;
        return Progress::WantRead;
    case SSL_ERROR_WANT_WRITE:
        wantsWrite_ = true;
        return Progress::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        if (failure_.empty()) failure_ = "the peer closed the connection";
        return Progress::Failed;
    case SSL_ERROR_SSL:
        // Peeks at the oldest entry, the nearest to the cause, before the queue is cleared.
        keepFailure(ERR_peek_error());
        LXOpenSSL::clearErrors();
        return Progress::Failed;
    default: // the connection failed or closed under TLS
        if (failure_.empty())
            failure_ = established_ ? "the connection was closed"
                                    : "the peer closed the connection during the TLS handshake "
                                      "(does it speak the secure protocol?)";
        LXOpenSSL::clearErrors();
        return Progress::Failed;
    }
}

void LXTLSStream::keepFailure(unsigned long code) {
    if (!failure_.empty()) return;
    if (!verifyFailure_.empty()) {
        failure_ = verifyFailure_;
        return;
    }
    std::string words = alertText(ERR_GET_REASON(code), context_.isServer());
    if (words.empty()) {
        const char* reason = ERR_reason_error_string(code);
        words = std::string("TLS: ") + (reason ? reason : "the connection failed");
    }
    failure_ = words;
}

// 0 means nothing yet, unlike recv: the peer's orderly close answers -1.
int64_t LXTLSStream::read(void* buffer, size_t capacity) {
    if (!ssl_ || !established_) return -1;
    if (capacity == 0) return 0;
    size_t got = 0;
    LXOpenSSL::clearErrors();
    int result = SSL_read_ex(ssl_, buffer, capacity, &got);
    if (result == 1) {
        wantsWrite_ = false;
        return static_cast<int64_t>(got);
    }
    Progress progress = progressOf(result);
    return progress == Progress::Failed ? -1 : 0;
}

// After 0 the caller must offer the same bytes again, no fewer, since OpenSSL may already have
// enciphered them. A count below length is normal; the rest goes in the next call.
int64_t LXTLSStream::write(const void* bytes, size_t length) {
    if (!ssl_ || !established_) return -1;
    if (length == 0) return 0;
    size_t written = 0;
    LXOpenSSL::clearErrors();
    int result = SSL_write_ex(ssl_, bytes, length, &written);
    if (result == 1) {
        wantsWrite_ = false;
        return static_cast<int64_t>(written);
    }
    Progress progress = progressOf(result);
    return progress == Progress::Failed ? -1 : 0;
}

// Polling the descriptor does not show these bytes: reading 4096 of a 16384-byte record leaves
// 12288 inside. True may also mean an incomplete record, so the next read can still answer 0.
bool LXTLSStream::hasBuffered() const {
    return ssl_ && SSL_has_pending(ssl_) == 1;
}

void LXTLSStream::shutdown() {
    if (ssl_ && established_) {
        (void)SSL_shutdown(ssl_);
        LXOpenSSL::clearErrors();
    }
}

LXCertificate LXTLSStream::peerCertificate() const {
    if (!ssl_) return {};
    return LXCertificate::share(SSL_get0_peer_certificate(ssl_));
}

bool LXTLSStream::resumed() const {
    return ssl_ && SSL_session_reused(ssl_) == 1;
}
