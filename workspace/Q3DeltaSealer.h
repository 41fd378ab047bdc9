// Q3DeltaSealer: the contents of this user's deltas sealed end to end, and
// the sealed contents of incoming ones opened and checked. A delta for an
// addressee whose user record carries a certificate of the pool
// ("__certificate", naming the addressee) is signed with this user's key
// and enciphered for that certificate (LXDeltaSeal); the delta's contents
// are then only {"sealed": the CMS bytes}, beside the routing fields of the
// delta itself. Without the addressee's certificate, or without this user's
// own key ("Certificate", "PrivateKey", "Authority" of the key file), the
// contents go as they are (the written form, as older peers send them).
//
// An arriving sealed delta is opened with this user's key; its signer's
// certificate must be the pool's (the key file's authority), valid now,
// and name the delta's sender. What fails is not opened.
//
// Owns the credentials read from the user info; borrows the workspace.
// Used on the thread that commits and applies changes.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"
#include "sync/LXCredentials.h"

#include <map>
#include <string>

class NSDictionary;
class NSString;
class Q3Workspace;

class Q3DeltaSealer : public NSObject {
    QEL_CLASS(Q3DeltaSealer, NSObject)
public:
    static constexpr const char* kSealedKey = "sealed";

    Q3DeltaSealer();
    ~Q3DeltaSealer() override;

    // With the credentials of the workspace's user info; a user info
    // without them (or with ones that do not read: logged) seals nothing.
    static Ref<Q3DeltaSealer> sealerForWorkspace(Q3Workspace* workspace);

    // Whether this user has a key to seal with.
    [[nodiscard]] bool canSeal() const { return credentials_.isComplete(); }
    const LXCredentials& credentials() const { return credentials_; }

    // The contents to queue for the addressee (a unique id): sealed when
    // both sides have certificates, else contents itself. An error when
    // sealing failed (nothing must go out then).
    [[nodiscard]] Status contentsFor(NSDictionary* contents, NSString* addressee,
                                     Ref<NSDictionary>* out);

    // True when the contents are sealed.
    static bool isSealed(NSDictionary* contents);
    // Opens sealed contents from the sender (a unique id) into *opened; the
    // cause when it cannot be opened or a check fails.
    [[nodiscard]] Status open(NSDictionary* contents, NSString* sender, Ref<NSDictionary>* opened);

private:
    // The addressee's certificate when it is the pool's and names them.
    bool certificateOf(NSString* addressee, LXCertificate* out);

    Q3Workspace* workspace_ = nullptr;
    LXCredentials credentials_;
    // Certificates read from user records, by their PEM text.
    std::map<std::string, LXCertificate> read_;
};
