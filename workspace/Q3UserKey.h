// Q3UserKey: the user key file format in one place: the archive of the user
// info dictionary ("UserID", "UniqueID", "Password", "Admin") as the root
// object, enciphered as a whole with the file key. Read at start-up, written
// by the first-user bootstrap and by the key generator.
//
// Stateless; any thread.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

class NSDictionary;
class NSMutableDictionary;
class NSString;

class Q3UserKey : public NSObject {
    QEL_CLASS(Q3UserKey, NSObject)
public:
    // The user info of the key file at path (a mutable copy when needed).
    // Nothing when the file cannot be read, is empty, or does not decode to
    // a dictionary.
    [[nodiscard]] static Ref<NSMutableDictionary> readUserKeyFile(NSString* path);
    // Writes info as a key file at path, atomically (path.tmp, flushed,
    // renamed over path), so a crash leaves the old key or the new one;
    // readable by its owner only (0600).
    // False when it could not be written completely; the old file stays.
    [[nodiscard]] static bool writeUserKey_toFile(NSDictionary* info, NSString* path);
    // At a login that typed matched: when info's "Password" is still plain
    // text (a key from before hashing), a salted hash of typed replaces it,
    // in info and in the key file at path (written as writeUserKey_toFile
    // does). OK when the password was a hash already or is one now; on
    // failure the cause, the old file and info unchanged.
    [[nodiscard]] static Status hashPlainPassword_typed_path(NSMutableDictionary* info,
                                                             NSString* typed, NSString* path);
};
