/*
 * Turns outgoing contents into a signed and encrypted wrapper, and incoming wrappers back into
 * dictionaries. The factory reads this user's credentials once, and both directions depend on them
 * through canSeal(). For sending, contentsFor looks up the addressee's certificate, archives the
 * dictionary and seals the bytes; open runs the reverse path and compares the signer with the
 * stated sender before it unarchives anything.
 */
#include "workspace/Q3DeltaSealer.h"

#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sync/LXDeltaSeal.h"
#include "workspace/Q3Workspace.h"

#include <ctime>

QEL_DEFINE_CLASS(Q3DeltaSealer)

namespace {

NSString* stringIn(NSDictionary* dict, const char* key) {
    return dict ? as<NSString>(dict->objectForStringKey(key)) : nullptr;
}

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string textOf(NSString* text) {
    return text ? LoggableText(text->view(), 64) : std::string("(null)");
}

} // namespace

Q3DeltaSealer::Q3DeltaSealer() = default;

Q3DeltaSealer::~Q3DeltaSealer() = default;

// The result is never null: when credentials are missing or unreadable the sealer comes back
// without them, and canSeal() is what callers have to ask.
Ref<Q3DeltaSealer> Q3DeltaSealer::sealerForWorkspace(Q3Workspace* workspace) {
    Ref<Q3DeltaSealer> sealer = alloc();
    sealer->workspace_ = workspace;
    NSDictionary* info = workspace ? workspace->userInfo() : nullptr;
    NSString* certificate = stringIn(info, "Certificate");
    NSString* key = stringIn(info, "PrivateKey");
    NSString* authority = stringIn(info, "Authority");
    if (!certificate || !key || !authority) return sealer;
    // Read into a local first, so a failed read leaves nothing half filled in the sealer.
    LXCredentials credentials;
    Status read =
        LXCredentials::fromPEM(certificate->view(), key->view(), authority->view(), &credentials);
    if (!read) {
        LogWarning("the user key's certificate cannot be used: %s", read.message().c_str());
        return sealer;
    }
    sealer->credentials_ = credentials;
    return sealer;
}

// Looks only at whether the key is present. A value of the wrong type still counts as sealed, and
// open() then rejects it.
bool Q3DeltaSealer::isSealed(NSDictionary* contents) {
    return contents && contents->objectForStringKey(kSealedKey) != nullptr;
}

// Returns false for an unknown user, an empty certificate field or a certificate that failed its
// checks; contentsFor then sends the contents unsealed.
bool Q3DeltaSealer::certificateOf(NSString* addressee, LXCertificate* out) {
    int32_t row = workspace_ ? workspace_->rowOfUserWithUniqueId(addressee) : -1;
    if (row < 0) return false;
    NSDictionary* record = workspace_->sheetNamed("user")->matrix()->objectInRow(row);
    NSString* pem = stringIn(record, "__certificate");
    if (!pem || pem->byteLength() == 0) return false;
    std::string text = pem->stdString();
    // Keyed by the PEM text, so a renewed certificate in the user record is a new key and gets
    // read and checked afresh.
    if (auto known = read_.find(text); known != read_.end()) {
        *out = known->second;
        return !out->isNull();
    }
    LXCertificate certificate;
    Status read = LXCertificate::fromPEM(text, &certificate);
    // Only the pool's certificate for that very user: any other would
    // seal the change for someone else.
    if (read && certificate.uniqueId() != addressee->stdString())
        read = Status::Error("it names " + certificate.uniqueId());
    // Each check runs only while the previous ones succeeded, so the warning below names the first
    // cause.
    if (read) read = certificate.verifiedBy(credentials_.authorities(), now());
    if (!read) {
        LogWarning("the certificate of user %s is not used: %s", textOf(addressee).c_str(),
                   read.message().c_str());
        certificate = LXCertificate();
    }
    // Failures are kept too, as a null certificate, so a bad text is parsed and logged once and
    // not for every delta.
    read_[text] = certificate;
    *out = certificate;
    return !certificate.isNull();
}

// *out holds the plain contents from the start, which makes the early OK mean "send as is". It
// still holds them when an error is returned, so the caller must look at the status before using
// *out.
Status Q3DeltaSealer::contentsFor(NSDictionary* contents, NSString* addressee,
                                  Ref<NSDictionary>* out) {
    *out = contents;
    LXCertificate recipient;
    // canSeal() comes first because certificateOf verifies against the authorities in these
    // credentials and remembers the outcome.
    if (!canSeal() || !contents || !certificateOf(addressee, &recipient)) return Status::OK();
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(contents);
    if (!archive) return Status::Error("the change could not be archived for sealing");
    std::string sealed;
    if (Status made = LXDeltaSeal::seal(archive->view(), credentials_.certificate(),
                                        credentials_.key(), recipient, &sealed);
        !made)
        return made.prefixed("the change could not be sealed for " + textOf(addressee));
    // The wrapper holds nothing but the sealed bytes, so none of the original keys remain readable
    // beside them.
    Ref<NSMutableDictionary> wrapped = NSMutableDictionary::dictionary();
    wrapped->setObject_forKey(
        NSData::dataWithBytes_length(sealed.data(), static_cast<uint32_t>(sealed.size())),
        NSSTR(kSealedKey));
    *out = Ref<NSDictionary>(wrapped.get());
    return Status::OK();
}

// *opened is written only on success; on each error path it keeps what the caller had in it.
Status Q3DeltaSealer::open(NSDictionary* contents, NSString* sender, Ref<NSDictionary>* opened) {
    auto* sealed = contents ? as<NSData>(contents->objectForStringKey(kSealedKey)) : nullptr;
    if (!sealed) return Status::Error("the sealed contents are no bytes");
    if (!canSeal())
        return Status::Error("it is sealed, and this installation's key has no certificate");
    LXDeltaSeal::Opened result;
    if (Status done =
            LXDeltaSeal::open(sealed->view(), credentials_.certificate(), credentials_.key(),
                              credentials_.authorities(), now(), &result);
        !done)
        return done;
    // A valid signature shows only that some user of the pool signed. Without this comparison one
    // user could send a delta under another's name; a null sender fails as well.
    std::string signer = result.signer.uniqueId();
    if (!sender || signer != sender->stdString())
        return Status::Error("it is signed by " + signer + ", not by its sender " + textOf(sender));
    Ref<NSData> bytes = NSData::dataWithBytes_length(result.contents.data(),
                                                     static_cast<uint32_t>(result.contents.size()));
    // Reached only after the signature and the sender have been checked, so bytes from anyone else
    // are not decoded into objects.
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(bytes);
    auto* dictionary = as<NSDictionary>(root.get());
    if (!dictionary) return Status::Error("its sealed contents are no dictionary");
    *opened = dictionary;
    return Status::OK();
}
