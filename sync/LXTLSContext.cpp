/*
 * Builds the OpenSSL context that the connections of one side share, and keeps it with its
 * certificates and remembered session in a State held by shared_ptr. server() and client() both
 * let made() set protocol, certificate, key and trust store, add what their side needs, and fill
 * out only after every check passed. During connections OpenSSL calls back: chooseIdentity picks a
 * server's certificate, keepSession stores a client's ticket, which takeSession hands to the next
 * connection. Both callbacks reach the State through a raw pointer, so it must outlive the
 * connections.
 */
#include "sync/LXTLSContext.h"

#include "sync/LXOpenSSL.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

struct LXTLSContext::State {
    LXOpenSSL::Owned<SSL_CTX> context;
    bool server = false;
    std::string host;
    LXCertificate certificate;
    std::vector<LXCertificate> authorities;
    std::vector<LXTLSContext::Identity> identities; // a server's beyond the first
    // keepSession may run on one connection's thread while another connection calls takeSession,
    // so both lock this.
    std::mutex sessionMutex;
    LXOpenSSL::Owned<SSL_SESSION> session;
};

namespace {

// Returned by reference for a null context; a temporary would dangle.
const std::string kNoHost;
const LXCertificate kNoCertificate;
const std::vector<LXCertificate> kNoAuthorities;

// The newest ticket the relay sent replaces the one kept.
int keepSession(SSL* ssl, SSL_SESSION* session) {
    auto* state = static_cast<LXTLSContext::State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!state || !SSL_SESSION_is_resumable(session)) return 0;
    std::lock_guard<std::mutex> guard(state->sessionMutex);
    state->session.reset(session);
    return 1; // the reference is ours now
}

// A server's certificate for the pool the client names (its hello lists the
// authorities it trusts); the context's first when none fits.
int chooseIdentity(SSL* ssl, void*) {
    auto* state = static_cast<LXTLSContext::State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const STACK_OF(X509_NAME)* named = SSL_get0_peer_CA_list(ssl);
    if (!state || !named) return 1;
    // Only the extra certificates are tried, in the order given, so one of them wins over the
    // first even when the client names both authorities: with A's certificate first and B's as an
    // extra, a hello naming A and B gets B's.
    for (const LXTLSContext::Identity& identity : state->identities) {
        X509_NAME* issuer = X509_get_issuer_name(identity.certificate.handle());
        for (int i = 0; i < sk_X509_NAME_num(named); ++i) {
            if (X509_NAME_cmp(issuer, sk_X509_NAME_value(named, i)) != 0) continue;
            // The certificate goes in before its key: OpenSSL checks a new key against the
            // certificate already set, which could still be the first identity's. Answering 0 ends
            // the handshake.
            return SSL_use_certificate(ssl, identity.certificate.handle()) == 1 &&
                           SSL_use_PrivateKey(ssl, identity.key.handle()) == 1
                       ? 1
                       : 0;
        }
    }
    return 1;
}

Status made(const std::shared_ptr<LXTLSContext::State>& state, const LXCertificate& certificate,
            const LXPrivateKey& key, const std::vector<LXCertificate>& authorities) {
    if (certificate.isNull() || key.isNull() || !key.matches(certificate))
        return Status::Error("the private key is not the certificate's");
    LXOpenSSL::clearErrors();
    SSL_CTX* context = SSL_CTX_new(state->server ? TLS_server_method() : TLS_client_method());
    if (!context) return Status::Error("TLS: " + LXOpenSSL::errorText("no context"));
    state->context.reset(context);
    if (!SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) ||
        !SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION))
        return Status::Error("TLS 1.3 is not available: " + LXOpenSSL::errorText("refused"));
    if (SSL_CTX_use_certificate(context, certificate.handle()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.handle()) != 1 ||
        SSL_CTX_check_private_key(context) != 1)
        return Status::Error("TLS: " + LXOpenSSL::errorText("the certificate is refused"));
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // Null entries and certificates that are no authority are passed over. A list of nothing else
    // leaves 0 here and fails, since no peer could be verified.
    int trusted = 0;
    for (const LXCertificate& authority : authorities) {
        if (authority.isNull() || !authority.isAuthority()) continue;
        if (X509_STORE_add_cert(store, authority.handle()) == 1) ++trusted;
    }
    LXOpenSSL::clearErrors(); // the same authority twice is no failure
    if (!trusted) return Status::Error("TLS: no pool authority to trust");
    // Partial writes let a send report what went out, say 16384 of 40000 bytes, instead of holding
    // out for the whole. The moving buffer lets a caller retry from another address, as a growing
    // queue does. Releasing buffers saves memory on idle connections.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    // A borrowed pointer: a counted one would make the State keep itself alive through its own
    // context.
    SSL_CTX_set_app_data(context, state.get());
    state->certificate = certificate;
    state->authorities = authorities;
    return Status::OK();
}

} // namespace

Status LXTLSContext::server(const LXCertificate& certificate, const LXPrivateKey& key,
                            const std::vector<LXCertificate>& authorities, LXTLSContext* out) {
    return server(std::vector<Identity>{{certificate, key}}, authorities, out);
}

Status LXTLSContext::server(const std::vector<Identity>& identities,
                            const std::vector<LXCertificate>& authorities, LXTLSContext* out) {
    if (identities.empty()) return Status::Error("TLS: the relay has no certificate");
    auto state = std::make_shared<State>();
    state->server = true;
    Status status =
        made(state, identities.front().certificate, identities.front().key, authorities);
    if (!status.ok()) return status;
    // From 1, since made() checked the first pair and put it in the context itself.
    for (size_t i = 1; i < identities.size(); ++i) {
        if (identities[i].key.isNull() || !identities[i].key.matches(identities[i].certificate))
            return Status::Error("TLS: a relay certificate's private key is not its own");
        state->identities.push_back(identities[i]);
    }
    SSL_CTX* context = state->context.get();
    if (!state->identities.empty()) SSL_CTX_set_cert_cb(context, chooseIdentity, nullptr);
    // Every client shows a user's certificate of a pool served here.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT);
    static const unsigned char kSessionContext[] = "qel-relay";
    // OpenSSL needs this name to resume sessions when clients are verified; without it such a
    // resumption fails the handshake. The length leaves out the closing zero: 9 bytes.
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_timeout(context, kSessionSeconds);
    // Tickets that name a session kept here, not the whole session sealed:
    // resuming then decodes no certificate (costly in OpenSSL 3), and a
    // restart of the relay forgets every session. One ticket a connection:
    // the client keeps only the newest.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 1);
    out->state_ = state;
    return Status::OK();
}

Status LXTLSContext::client(const LXCertificate& certificate, const LXPrivateKey& key,
                            const std::vector<LXCertificate>& authorities, const std::string& host,
                            LXTLSContext* out) {
    // OpenSSL takes an empty name as no name check, so any certificate of the pool would pass for
    // the relay.
    if (host.empty()) return Status::Error("TLS: no relay host to expect");
    auto state = std::make_shared<State>();
    state->host = host;
    Status status = made(state, certificate, key, authorities);
    if (!status.ok()) return status;
    SSL_CTX* context = state->context.get();
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
    // Client caching must be on for keepSession to be called; without the internal store the State
    // holds the one remembered session.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // TLS 1.3 tickets follow the handshake, so this runs inside a later read; a connection that
    // never reads remembers nothing.
    SSL_CTX_sess_set_new_cb(context, keepSession);
    // Names the pool's authority in the hello, so a relay of several pools
    // shows the certificate this pool's authority issued.
    for (const LXCertificate& authority : authorities)
        if (authority.isAuthority()) SSL_CTX_add1_to_CA_list(context, authority.handle());
    out->state_ = state;
    return Status::OK();
}

bool LXTLSContext::isServer() const {
    return state_ && state_->server;
}

const std::string& LXTLSContext::host() const {
    return state_ ? state_->host : kNoHost;
}

const LXCertificate& LXTLSContext::certificate() const {
    return state_ ? state_->certificate : kNoCertificate;
}

const std::vector<LXCertificate>& LXTLSContext::authorities() const {
    return state_ ? state_->authorities : kNoAuthorities;
}

SSL_CTX* LXTLSContext::handle() const {
    return state_ ? state_->context.get() : nullptr;
}

// Const, yet it empties the memory all copies share: release() passes the reference on and leaves
// null until keepSession stores another. Of two connections starting together one resumes and the
// other makes a full handshake.
SSL_SESSION* LXTLSContext::takeSession() const {
    if (!state_ || state_->server) return nullptr;
    std::lock_guard<std::mutex> guard(state_->sessionMutex);
    return state_->session.release();
}
