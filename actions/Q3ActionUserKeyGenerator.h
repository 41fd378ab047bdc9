// Q3ActionUserKeyGenerator: the sheet action on the user sheet that issues a
// user's key file "<first>_<last>__<unit>__<company>.quk" in the working
// directory after the administrator typed the password twice.
//
// The key file is the enciphered archive of the dictionary "UserID",
// "UniqueID", "Password", "Admin" (in that order); "Password" holds a salted
// one-way hash of the trimmed password, never the password itself. The file
// is written atomically and readable by its owner only (0600). Beside them
// "Issuer" (the generating user's unique id), and, when the working
// directory keeps the pool's authority, the user's new certificate, key and
// the authority ("Certificate", "PrivateKey", "Authority"); the certificate
// also goes into the user's record ("__certificate"), sent to the others.
//
// Owns its password window; event-loop thread only (the static writer may
// run on any thread).
#pragma once

#include "foundation/NSObject.h"

class NSDictionary;
class NSNumber;
class NSObject;
class NSSecureTextField;
class NSString;
class NSWindow;
class Q3Matrix;
class Q3Workspace;

class Q3ActionUserKeyGenerator : public NSObject {
    QEL_CLASS(Q3ActionUserKeyGenerator, NSObject)
public:
    Q3ActionUserKeyGenerator();
    ~Q3ActionUserKeyGenerator() override;

    // Reads the user of `row` from the matrix (first name, last name, unit,
    // company and the record identifier), then builds and shows the password
    // window. A row outside the matrix shows nothing.
    void perform(NSNumber* row, Q3Matrix* matrix);
    // The action of "Generate" and Return. Both passwords trimmed; empty or
    // different: the alert "The passwords must be non-empty and equal.",
    // nothing written, window kept, false. Otherwise writes the key file,
    // closes the window and answers whether the file was written (a failed
    // write is logged).
    bool generate();
    // The action of "Close" and Escape: hides the window.
    void close();
    // Closing the window by its title bar: as close; always true.
    bool windowShouldClose(NSObject* window);

    // "%s %s/%s/%s" and "%s_%s__%s__%s.quk" of the four values; an absent
    // value is written as (null). In the file name a slash inside a value
    // becomes "_", so the key stays in the working directory.
    static Ref<NSString> fullIdForFirst_last_unit_company(NSObject* first, NSObject* last,
                                                          NSObject* unit, NSObject* company);
    static Ref<NSString> fileNameForFirst_last_unit_company(NSObject* first, NSObject* last,
                                                            NSObject* unit, NSObject* company);
    // Writes the key file at path: hashes the password, archives and
    // enciphers the dictionary and replaces path atomically with mode 0600.
    // False, with one log line, when hashing or writing fails (path is then
    // left as it was).
    [[nodiscard]] static bool writeKeyFileAtPath_userId_uniqueId_password(NSString* path,
                                                                          NSString* userId,
                                                                          NSObject* uniqueId,
                                                                          NSString* password) {
        return writeKeyFileAtPath_userId_uniqueId_password_extras(path, userId, uniqueId, password,
                                                                  nullptr);
    }
    // The same with further entries after the written four: "Issuer" (the
    // unique id of the user who issued it), "Certificate", "PrivateKey",
    // "Authority" (PEM texts of the secure protocol).
    [[nodiscard]] static bool
    writeKeyFileAtPath_userId_uniqueId_password_extras(NSString* path, NSString* userId,
                                                       NSObject* uniqueId, NSString* password,
                                                       NSDictionary* extras);
    // Fills fullId, uniqueId and fileName from the user record in `row`;
    // false for a row outside the matrix.
    bool readUserInRow_matrix(int row, Q3Matrix* matrix);

    NSString* fullId() const { return fullId_.get(); }
    NSObject* uniqueId() const { return uniqueId_.get(); }
    bool adminType() const { return adminType_; }
    NSString* fileName() const { return fileName_.get(); }
    // The unique id of the user whose installation issues the key.
    NSString* issuer() const { return issuer_.get(); }
    NSSecureTextField* passwordField() const { return passwordField_.get(); }
    NSSecureTextField* passwordAgainField() const { return passwordAgainField_.get(); }
    NSWindow* window() const { return window_.get(); }

private:
    Ref<NSString> fullId_;
    Ref<NSObject> uniqueId_;
    bool adminType_ = false;
    Ref<NSString> fileName_;
    Ref<NSString> issuer_;
    Q3Workspace* workspace_ = nullptr; // the installation's; not owned
    Ref<NSSecureTextField> passwordField_;
    Ref<NSSecureTextField> passwordAgainField_;
    Ref<NSWindow> window_;
};
