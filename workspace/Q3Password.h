// Q3Password: one-way password hashes for user keys, and the login check.
//
// New keys carry a salted yescrypt hash (crypt(3) of libxcrypt). The check
// accepts such a hash, and for keys handed out before hashing existed the
// plain-text password compared exactly as typed. Stateless; any thread.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class Q3Password : public NSObject {
    QEL_CLASS(Q3Password, NSObject)
public:
    // A fresh salted yescrypt hash of password ("$y$..."), or nothing (after
    // one log line) when the system cannot make one.
    [[nodiscard]] static Ref<NSString> hashPassword(NSString* password);
    // True when typed matches stored: stored is a crypt(3) hash of typed, or
    // (for older keys) stored is not a hash and equals typed exactly. An
    // absent or empty stored password never matches.
    [[nodiscard]] static bool checkPassword_against(NSString* typed, NSString* stored);
    // The same, telling in *storedIsHash whether stored is a whole hash (as
    // isHash would, without hashing a second time): a login then knows
    // that the key needs no rewrite of a plain password.
    [[nodiscard]] static bool checkPassword_against_storedIsHash(NSString* typed, NSString* stored,
                                                                 bool* storedIsHash);
    // True when text has the form of a crypt(3) hash this check understands.
    static bool isHash(NSString* text);
};
