#include "workspace/Q3Password.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <crypt.h>

#include <cstring>
#include <memory>

QEL_DEFINE_CLASS(Q3Password)

namespace {

// crypt_data is large; one per call keeps the functions thread-safe.
std::unique_ptr<crypt_data> newCryptData() {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    return data;
}

} // namespace

Ref<NSString> Q3Password::hashPassword(NSString* password) {
    if (!password) return {};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 takes the library's default cost; the salt comes from the
    // system's random source.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) {
        LogMessage("cannot make a password salt: %s", std::strerror(errno));
        return {};
    }
    auto data = newCryptData();
    const char* hash = crypt_r(password->UTF8String(), salt, data.get());
    if (!hash || hash[0] == '*') {
        LogMessage("cannot hash the password");
        return {};
    }
    return NSString::stringWithUTF8String(hash);
}

bool Q3Password::isHash(NSString* text) {
    if (!text || text->byteLength() < 4 || text->UTF8String()[0] != '$') return false;
    int status = crypt_checksalt(text->UTF8String());
    return status == CRYPT_SALT_OK || status == CRYPT_SALT_METHOD_LEGACY ||
           status == CRYPT_SALT_TOO_CHEAP;
}

bool Q3Password::checkPassword_against(NSString* typed, NSString* stored) {
    if (!typed || !stored || stored->byteLength() == 0) return false;
    if (!isHash(stored)) return typed->isEqualToString(stored);
    auto data = newCryptData();
    const char* hash = crypt_r(typed->UTF8String(), stored->UTF8String(), data.get());
    if (!hash || hash[0] == '*') return false;
    // Same length by construction; compare every byte so the time does not
    // tell how much matched.
    size_t n = std::strlen(hash);
    if (n != stored->byteLength()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(hash[i] ^ stored->UTF8String()[i]);
    return diff == 0;
}
