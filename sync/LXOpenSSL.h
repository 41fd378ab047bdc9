// LXOpenSSL: the few helpers every class over OpenSSL shares: the error
// queue in words, owning pointers with OpenSSL's own free functions, memory
// buffers, and dates in the text users read.
//
// Stateless; any thread (OpenSSL 3 keeps its error queue per thread).
#pragma once

#include <openssl/cms.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class LXOpenSSL {
public:
    // The oldest error OpenSSL queued on this thread, in words (the queue is
    // emptied); fallback when there is none.
    static std::string errorText(const char* fallback);
    // Empties this thread's error queue, so a later errorText names only
    // what failed after it.
    static void clearErrors();

    // A read-only memory buffer over the bytes (they must outlive it).
    static BIO* readBuffer(std::string_view bytes);
    // What a memory buffer holds.
    static std::string bufferText(BIO* buffer);

    // A time of ASN.1 as seconds since 1970 (UTC); false when it is none.
    static bool secondsOf(const ASN1_TIME* time, int64_t* seconds);
    // Seconds since 1970 as "2026-12-21 09:30 UTC".
    static std::string dateText(int64_t seconds);

    struct Free {
        void operator()(BIO* p) const;
        void operator()(ASN1_STRING* p) const;
        void operator()(X509* p) const;
        void operator()(EVP_PKEY* p) const;
        void operator()(EVP_PKEY_CTX* p) const;
        void operator()(X509_STORE* p) const;
        void operator()(X509_STORE_CTX* p) const;
        void operator()(CMS_ContentInfo* p) const;
        void operator()(SSL_CTX* p) const;
        void operator()(SSL* p) const;
        void operator()(SSL_SESSION* p) const;
    };
    template <typename T> using Owned = std::unique_ptr<T, Free>;
};
