#include "workspace/Q3Password.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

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

namespace {

// crypt(3) of typed with stored as its setting; "" when stored is no
// setting the library understands.
std::string cryptWith(const char* typed, const char* stored) {
    if (stored[0] != '$') return "";
    int status = crypt_checksalt(stored);
    if (status != CRYPT_SALT_OK && status != CRYPT_SALT_METHOD_LEGACY &&
        status != CRYPT_SALT_TOO_CHEAP)
        return "";
    auto data = newCryptData();
    const char* hash = crypt_r(typed, stored, data.get());
    if (!hash || hash[0] == '*') return "";
    return hash;
}

} // namespace

bool Q3Password::isHash(NSString* text) {
    if (!text) return false;
    std::string hash = cryptWith("", text->UTF8String());
    return !hash.empty() && hash.size() == text->byteLength();
}

bool Q3Password::checkPassword_against(NSString* typed, NSString* stored) {
    bool storedIsHash = false;
    return checkPassword_against_storedIsHash(typed, stored, &storedIsHash);
}

bool Q3Password::checkPassword_against_storedIsHash(NSString* typed, NSString* stored,
                                                    bool* storedIsHash) {
    *storedIsHash = false;
    if (!typed || !stored || stored->byteLength() == 0) return false;
    std::string hash = cryptWith(typed->UTF8String(), stored->UTF8String());
    // Not a whole hash (at most a salt setting): a key from before hashing,
    // whose password is plain text. The hash's length does not depend on
    // what was typed, so this is isHash's answer.
    if (hash.empty() || hash.size() != stored->byteLength()) return typed->isEqualToString(stored);
    *storedIsHash = true;
    // Compare every byte, so the time does not tell how much matched.
    unsigned char diff = 0;
    for (size_t i = 0; i < hash.size(); ++i)
        diff |= static_cast<unsigned char>(hash[i] ^ stored->UTF8String()[i]);
    return diff == 0;
}
