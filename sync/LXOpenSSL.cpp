/*
 * Wraps the OpenSSL calls that several classes need in the same way. A caller empties the thread's
 * error queue, makes its OpenSSL calls, and on failure asks for the text of the oldest error,
 * which empties the queue again. The Free overloads let one owning pointer template pick the
 * matching release function by type.
 */
#include "sync/LXOpenSSL.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

std::string LXOpenSSL::errorText(const char* fallback) {
    // The oldest entry is the first failure; those queued after it are usually its consequences
    // and are dropped.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    const char* reason = ERR_reason_error_string(code);
    // A code without a registered reason has no text, so the formatted code is returned instead.
    if (reason) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void LXOpenSSL::clearErrors() {
    ERR_clear_error();
}

BIO* LXOpenSSL::readBuffer(std::string_view bytes) {
    return BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
}

std::string LXOpenSSL::bufferText(BIO* buffer) {
    char* data = nullptr;
    long n = BIO_get_mem_data(buffer, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool LXOpenSSL::secondsOf(const ASN1_TIME* time, int64_t* seconds) {
    std::tm parts{};
    // ASN1_TIME_to_tm reads a null time as the current time, so null must be refused first.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return false;
    *seconds = static_cast<int64_t>(timegm(&parts));
    return true;
}

std::string LXOpenSSL::dateText(int64_t seconds) {
    auto t = static_cast<time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

void LXOpenSSL::Free::operator()(BIO* p) const {
    BIO_free_all(p);
}
void LXOpenSSL::Free::operator()(ASN1_STRING* p) const {
    ASN1_STRING_free(p);
}
void LXOpenSSL::Free::operator()(X509* p) const {
    X509_free(p);
}
void LXOpenSSL::Free::operator()(EVP_PKEY* p) const {
    EVP_PKEY_free(p);
}
void LXOpenSSL::Free::operator()(EVP_PKEY_CTX* p) const {
    EVP_PKEY_CTX_free(p);
}
void LXOpenSSL::Free::operator()(X509_STORE* p) const {
    X509_STORE_free(p);
}
void LXOpenSSL::Free::operator()(X509_STORE_CTX* p) const {
    X509_STORE_CTX_free(p);
}
void LXOpenSSL::Free::operator()(CMS_ContentInfo* p) const {
    CMS_ContentInfo_free(p);
}
void LXOpenSSL::Free::operator()(SSL_CTX* p) const {
    SSL_CTX_free(p);
}
void LXOpenSSL::Free::operator()(SSL* p) const {
    SSL_free(p);
}
void LXOpenSSL::Free::operator()(SSL_SESSION* p) const {
    SSL_SESSION_free(p);
}
