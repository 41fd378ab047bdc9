/*
 * Issues a key file for one user of a matrix row in two stages. perform reads the row into the
 * members and opens the password window. The window's buttons later call generate or close, which
 * work from those members and not from the matrix, so a row changed meanwhile has no effect.
 * generate checks the passwords, collects the extra entries, writes the file through the static
 * writer, and closes the window only once the file exists. The window and this object hold each
 * other while it is open, so both ways of closing have to end that hold.
 */
#include "actions/Q3ActionUserKeyGenerator.h"

#include "actions/Q3ActionWindow.h"

#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3Matrix.h"
#include "ui/NSAlert.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3PoolKeys.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <cerrno>
#include <cstring>
#include <string>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionUserKeyGenerator,
                 QEL_METHOD("perform::", &Q3ActionUserKeyGenerator::perform)
                 QEL_METHOD("generate", &Q3ActionUserKeyGenerator::generate)
                 QEL_METHOD("close", &Q3ActionUserKeyGenerator::close)
                 QEL_METHOD("windowShouldClose:", &Q3ActionUserKeyGenerator::windowShouldClose))
// clang-format on

namespace {

// A part of the key file's name: a slash in a user's name would put the key
// into another folder.
std::string fileNamePart(NSObject* value) {
    // An absent value comes back as text too, so each part of the name is filled. Only the slash
    // is replaced: "R/D" becomes "R_D", while spaces and dots stay.
    std::string text = TextValues::descriptionOf(value);
    for (char& c : text)
        if (c == '/') c = '_';
    return text;
}

// Shared by the empty and the unequal case, so the user isn't told which of the two it was.
void showPasswordError() {
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            NSSTR("Error"), NSSTR("OK"), nullptr, nullptr,
            NSSTR("The passwords must be non-empty and equal."))
            ->runModal();
}

} // namespace

// Defined here, where the window and text field classes are complete: the header only declares
// them, and destroying the Ref members can need the full types.
Q3ActionUserKeyGenerator::Q3ActionUserKeyGenerator() = default;
Q3ActionUserKeyGenerator::~Q3ActionUserKeyGenerator() = default;

// Slashes inside a value are kept here, unlike in the file name. "Eva", "Berg", "IT", "Nord" give
// "Eva Berg/IT/Nord".
Ref<NSString> Q3ActionUserKeyGenerator::fullIdForFirst_last_unit_company(NSObject* first,
                                                                         NSObject* last,
                                                                         NSObject* unit,
                                                                         NSObject* company) {
    return NSString::stringWithStdString(
        TextValues::descriptionOf(first) + " " + TextValues::descriptionOf(last) + "/" +
        TextValues::descriptionOf(unit) + "/" + TextValues::descriptionOf(company));
}

// The single underscore joins the two names and the double ones set off unit and company: "Eva",
// "Berg", "R/D", "Nord" give "Eva_Berg__R_D__Nord.quk".
Ref<NSString> Q3ActionUserKeyGenerator::fileNameForFirst_last_unit_company(NSObject* first,
                                                                           NSObject* last,
                                                                           NSObject* unit,
                                                                           NSObject* company) {
    return NSString::stringWithStdString(fileNamePart(first) + "_" + fileNamePart(last) + "__" +
                                         fileNamePart(unit) + "__" + fileNamePart(company) +
                                         ".quk");
}

// Uses no member, so a key can be written without a window or a matrix. The file is touched last,
// after everything that goes into it is ready.
bool Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password_extras(
    NSString* path, NSString* userId, NSObject* uniqueId, NSString* password,
    NSDictionary* extras) {
    if (!path) return false;
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    // Hashing comes first, so a failure ends the call before any file is opened, and only the hash
    // enters the dictionary.
    Ref<NSString> hash = Q3Password::hashPassword(password);
    if (!hash) return false;
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(userId, NSSTR("UserID"));
    info->setObject_forKey(uniqueId, NSSTR("UniqueID"));
    info->setObject_forKey(hash, NSSTR("Password"));
    info->setObject_forKey(NSNumber::numberWithBool(false), NSSTR("Admin"));
    // Added last, so that the four fixed entries keep their place in front.
    if (extras) info->addEntriesFromDictionary(extras);
    if (!Q3UserKey::writeUserKey_toFile(info, path)) {
        // errno still has to be the one left by the failed write; a call put between the two could
        // replace the reason that gets logged.
        LogWarning("cannot write the user key '%s': %s", path->UTF8String(), std::strerror(errno));
        return false;
    }
    return true;
}

bool Q3ActionUserKeyGenerator::readUserInRow_matrix(int row, Q3Matrix* matrix) {
    // With three rows, 0 to 2 pass, and -1 and 3 are turned down. The members then keep their
    // former values, so a caller must not use them after false.
    if (!matrix || row < 0 || row >= matrix->numberOfRows()) return false;
    NSObject* first = matrix->valueInRow_column(row, NSSTR("firstName"));
    NSObject* last = matrix->valueInRow_column(row, NSSTR("lastName"));
    NSObject* unit = matrix->valueInRow_column(row, NSSTR("orgUnit"));
    NSObject* company = matrix->valueInRow_column(row, NSSTR("company"));
    // The identifier comes from the sorted record list and the four values from the matrix cells.
    // Both use the same row number, so they describe one user only while the list is in row order.
    // An entry that is no dictionary leaves the identifier null.
    NSMutableDictionary* record = as<NSMutableDictionary>(
        matrix->allObjectsSorted()->objectAtIndex(static_cast<uint32_t>(row)));
    uniqueId_ = record ? record->objectForStringKey("__recordId") : nullptr;
    fullId_ = fullIdForFirst_last_unit_company(first, last, unit, company);
    adminType_ = false;
    fileName_ = fileNameForFirst_last_unit_company(first, last, unit, company);
    // Whoever issues a key holds the rights at the installation it opens,
    // so the pool's records can arrive at one that knows no one yet.
    Q3Workspace* workspace = Q3Workspace::ofHost(matrix->workspace());
    // Kept for generate, which runs later from the button and has no matrix to ask. The pointer
    // isn't retained, so the workspace has to outlive the open window.
    workspace_ = workspace;
    NSDictionary* info = workspace ? workspace->userInfo() : nullptr;
    // Stays null without a workspace or user information; generate then leaves out the "Issuer"
    // entry.
    issuer_ = info ? as<NSString>(info->objectForStringKey("UniqueID")) : nullptr;
    return true;
}

void Q3ActionUserKeyGenerator::perform(NSNumber* row, Q3Matrix* matrix) {
    // A missing row number becomes -1, which the range check rejects before any window is made.
    if (!readUserInRow_matrix(row ? row->intValue() : -1, matrix)) return;
    // Positions count from the bottom edge, so the lines are placed downwards from the content
    // height: the first at h - 30, the second at h - 60.
    const float h = Q3ActionWindow::contentHeight();
    window_ = Q3ActionWindow::windowWithTitle("Password for user key");
    Q3ActionWindow::addLabel(window_, MakeRect(10, h - 30, 100, 20), "Password");
    Q3ActionWindow::addLabel(window_, MakeRect(10, h - 60, 100, 20), "Password (again)");
    passwordField_ = NSSecureTextField::alloc()->initWithFrame(MakeRect(110, h - 30, 170, 20));
    passwordAgainField_ = NSSecureTextField::alloc()->initWithFrame(MakeRect(110, h - 60, 170, 20));
    // Each field names the other as the next one, a closed loop that keeps the focus moving
    // between the two.
    passwordField_->setNextResponder(passwordAgainField_);
    passwordAgainField_->setNextResponder(passwordField_);
    window_->contentView()->addSubview(passwordField_);
    window_->contentView()->addSubview(passwordAgainField_);
    Q3ActionWindow::addButtons(window_, this, "Generate", "generate");
    // Done before the window appears, because the buttons target this object and the caller need
    // not keep it. From here on the two refer to each other until releaseAction clears the
    // delegate.
    Q3ActionWindow::holdAction(window_, this);
    Q3ActionWindow::showWithFocus(window_, passwordField_);
}

bool Q3ActionUserKeyGenerator::generate() {
    // Declared first and so destroyed last. close defers the release of this object to a pool, so
    // no member may be used once this one has drained.
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    // Trimming comes before the comparison: " abc " and "abc" count as equal, and a password of
    // spaces alone counts as empty.
    Ref<NSString> password = passwordField_ ? passwordField_->stringValue()->trim() : nullptr;
    Ref<NSString> again =
        passwordAgainField_ ? passwordAgainField_->stringValue()->trim() : nullptr;
    if (!password || !again || password->byteLength() == 0 || !password->isEqualToString(again)) {
        showPasswordError();
        return false;
    }
    Ref<NSMutableDictionary> extras = NSMutableDictionary::dictionary();
    if (issuer_) extras->setObject_forKey(issuer_, NSSTR("Issuer"));
    auto alertFailure = [](const Status& failure) {
        NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                NSString::stringWithStdString(failure.message()))
                ->runModal();
    };
    // The installation that keeps the pool's authority gives the member
    // his certificate with the key.
    bool secure = workspace_ && Q3PoolKeys::hasAuthority();
    if (secure) {
        // The certificate is issued before the file is written because its entries go into extras
        // and from there into the file. A failure leaves no key file and keeps the window open.
        if (Status issued = Q3PoolKeys::issueUser("", as<NSString>(uniqueId_.get()), extras);
            !issued) {
            alertFailure(issued.prefixed("no certificate issued"));
            return false;
        }
    }
    bool written = writeKeyFileAtPath_userId_uniqueId_password_extras(fileName_, fullId_, uniqueId_,
                                                                      password, extras);
    std::string path = fileName_ ? fileName_->stdString() : std::string();
    // The record is touched only after the file exists, so it never names a certificate whose key
    // file could not be written. A failure here raises an alert, but the key stays issued and the
    // call goes on to close and return true.
    if (written && secure) {
        // The others learn it with the next cycle; the key works already.
        auto* certificate = as<NSString>(extras->objectForStringKey("Certificate"));
        if (Status kept = Q3PoolKeys::recordCertificate(workspace_, as<NSString>(uniqueId_.get()),
                                                        certificate, true);
            !kept)
            alertFailure(kept.prefixed("the user record keeps no certificate"));
    }
    if (!written) {
        // The window stays for another try once the folder takes files.
        NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                Q3ActionWindow::localized("key_not_written", {path}))
                ->runModal();
        // The members are unchanged, so pressing the button again repeats the whole of generate,
        // including the issue of a new certificate where the authority is kept.
        return false;
    }
    close();
    Q3ActionWindow::tell(Q3ActionWindow::localized("key_written", {path}));
    return written;
}

// Also called by generate after a successful write. Closing comes first, while the window still
// has its delegate; without a window both steps do nothing.
void Q3ActionUserKeyGenerator::close() {
    if (window_) window_->close();
    Q3ActionWindow::releaseAction(window_, this);
}

// The window closes itself after the answer true, so only the hold is given up here. Calling close
// as well would close it a second time.
bool Q3ActionUserKeyGenerator::windowShouldClose(NSObject*) {
    Q3ActionWindow::releaseAction(window_, this);
    return true;
}
