// Q3PoolKeys: the pool's own certificates as the administrator's
// installation keeps and hands them out. The pool's authority lives in the
// working directory as "pool-authority.pem" (its certificate) and
// "pool-authority.key" (its private key, 0600); neither is a record, so
// neither is ever synchronised, pushed or put in a delta. From it a user is
// issued a key pair and a certificate naming the user's unique id (the
// user key file takes them as "Certificate", "PrivateKey" and "Authority";
// the user record takes the certificate as "__certificate", so every
// member learns every member's certificate), and the relay a certificate
// for its host name.
//
// Stateless; the thread that owns the workspace (a tool's main thread).
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <string>

class NSMutableDictionary;
class NSString;
class Q3Workspace;

class Q3PoolKeys : public NSObject {
    QEL_CLASS(Q3PoolKeys, NSObject)
public:
    static constexpr const char* kCertificateFile = "pool-authority.pem";
    static constexpr const char* kKeyFile = "pool-authority.key";

    // True when the folder (the working directory when empty) holds the
    // authority's certificate or its key.
    [[nodiscard]] static bool hasAuthority(const std::string& folder = std::string());
    // Makes a new authority for the organisation into the folder; fails,
    // changing nothing, when one is there already.
    [[nodiscard]] static Status createAuthority(const std::string& folder,
                                                const std::string& organisation);
    // Issues the user with that unique id a key pair and a certificate
    // valid for Settings::certificateDays(), signed by the folder's
    // authority: "Certificate", "PrivateKey" and "Authority" (PEM texts)
    // into *credentials.
    [[nodiscard]] static Status issueUser(const std::string& folder, NSString* uniqueId,
                                          NSMutableDictionary* credentials);
    // The relay's certificate for host, its private key (0600) and the
    // authority's certificate into outDir, under the names the relay reads.
    [[nodiscard]] static Status issueRelay(const std::string& folder, const std::string& host,
                                           const std::string& outDir);
    // Keeps the certificate in the user's record ("__certificate") and
    // lifts a revocation; with synchronise the change goes to the others.
    [[nodiscard]] static Status recordCertificate(Q3Workspace* workspace, NSString* uniqueId,
                                                  NSString* certificate, bool synchronise);
    // Marks the user's record revoked ("__revoked": the date), sent to the
    // others: their copies refuse his changes from then on.
    [[nodiscard]] static Status revoke(Q3Workspace* workspace, NSString* uniqueId);

    // Writes text to path atomically, readable by its owner only.
    [[nodiscard]] static Status writeSecretFile(const std::string& path, const std::string& text);
};
