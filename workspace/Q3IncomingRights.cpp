/*
 * Decides whether a sender may make the change that an incoming delta asks for. The factory
 * settles the sender's standing once: refused, unknown, or allowed with a set of roles.
 * judge_inSheet returns any standing other than allowed at once and otherwise passes the contents
 * to judgeSet or judgeDelete, which test sheet rights first; judgeSet then goes through the fields
 * one by one. Ownership is tested by comparing a record's "__creator" with a text built from the
 * sender's user record.
 */
#include "workspace/Q3IncomingRights.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNull.h"
#include "foundation/NSString.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3Tombstones.h"
#include "workspace/Q3Workspace.h"

QEL_DEFINE_CLASS(Q3IncomingRights)

namespace {

NSString* stringIn(NSDictionary* dict, const char* key) {
    return dict ? as<NSString>(dict->objectForStringKey(key)) : nullptr;
}

std::string textOf(NSString* text) {
    return text ? LoggableText(text->view(), 64) : std::string("(null)");
}

// No value, an empty text or the null marker: what a new record holds in a
// field nobody filled.
bool isEmptyValue(NSObject* value) {
    if (!value || value == NSNull::null()) return true;
    auto* text = as<NSString>(value);
    return text && text->byteLength() == 0;
}

// Every kind of empty equals every other, so a missing field against an empty text is no change.
// An empty value against a filled one is a change.
bool sameValue(NSObject* a, NSObject* b) {
    if (isEmptyValue(a) && isEmptyValue(b)) return true;
    return a && b && a->isEqual(b);
}

} // namespace

Q3IncomingRights::Q3IncomingRights() = default;

Q3IncomingRights::~Q3IncomingRights() = default;

// The order of the checks matters. Removal and revocation come before the issuer's shortcut, so a
// revoked issuer is refused too; the issuer comes before the unknown-sender case, so they need no
// user record here.
Ref<Q3IncomingRights> Q3IncomingRights::rightsOfSender_inWorkspace(NSString* uniqueId,
                                                                   Q3Workspace* workspace) {
    Ref<Q3IncomingRights> rights = alloc();
    rights->workspace_ = workspace;
    rights->uniqueId_ = uniqueId;
    // Starts as an empty set, which is what the issuer and senders without standing keep.
    rights->roles_ = NSMutableSet::set();
    Judgement& standing = rights->standing_;
    if (!workspace || !uniqueId || uniqueId->byteLength() == 0) {
        standing = {Verdict::refused, "the delta names no sender"};
        return rights;
    }
    NSString* issuer = stringIn(workspace->userInfo(), "Issuer");
    rights->issuer_ = issuer && issuer->isEqual(uniqueId);
    Q3Sheet* users = workspace->sheetNamed("user");
    Q3Matrix* matrix = users ? users->matrix() : nullptr;
    Q3Tombstones* tombstones = workspace->tombstones();
    // Asked before the row is looked up: a removed user has no record left and would otherwise
    // pass for one who has yet to arrive, with a verdict that means waiting instead of refusal.
    if (tombstones && matrix && tombstones->isDeleted(matrix->name(), uniqueId)) {
        standing = {Verdict::refused, "the sender " + textOf(uniqueId) +
                                          " is revoked: their user record was removed"};
        return rights;
    }
    int32_t row = workspace->rowOfUserWithUniqueId(uniqueId);
    NSDictionary* record = row >= 0 ? matrix->objectInRow(row) : nullptr;
    if (record && !isEmptyValue(record->objectForStringKey("__revoked"))) {
        standing = {Verdict::refused, "the sender " + textOf(uniqueId) + " is revoked"};
        return rights;
    }
    if (rights->issuer_) return rights;
    if (!record) {
        standing = {Verdict::unknownSender,
                    "the sender " + textOf(uniqueId) + " is no user here yet"};
        return rights;
    }
    rights->roles_ = workspace->rolesForUserRow(row);
    // Gives "First Last/Unit/Company", with "(null)" for a part the record lacks. created()
    // compares this whole text, so its format has to match what is stored in "__creator".
    rights->userId_ = NSString::stringWithFormat(
        "%s %s/%s/%s", textOf(stringIn(record, "firstName")).c_str(),
        textOf(stringIn(record, "lastName")).c_str(), textOf(stringIn(record, "orgUnit")).c_str(),
        textOf(stringIn(record, "company")).c_str());
    return rights;
}

// The issuer passes without a look at roles_, which is empty for them.
bool Q3IncomingRights::has(const char* right, Q3Sheet* sheet) const {
    return issuer_ || Q3Workspace::roles_haveRight_inSheet(
                          roles_, NSString::stringWithUTF8String(right), sheet);
}

// False when userId_ was never set, as for the issuer, who does not need ownership because has()
// grants them every right.
bool Q3IncomingRights::created(NSDictionary* record) const {
    return userId_ && record && userId_->isEqual(record->objectForStringKey("__creator"));
}

// A default Judgement is an allowed one, so each {} returned from here on means yes.
Q3IncomingRights::Judgement Q3IncomingRights::judge_inSheet(NSDictionary* contents,
                                                            Q3Sheet* sheet) {
    if (standing_.verdict != Verdict::allowed) return standing_;
    if (!sheet || !sheet->matrix() || !contents) return {};
    NSString* action = stringIn(contents, "action");
    if (action && action->view() == "set") return judgeSet(contents, sheet);
    if (action && action->view() == "delete") return judgeDelete(contents, sheet);
    return {};
}

Q3IncomingRights::Judgement Q3IncomingRights::judgeSet(NSDictionary* contents, Q3Sheet* sheet) {
    auto* incoming = as<NSDictionary>(contents->objectForStringKey("object"));
    auto* fields = as<NSArray>(contents->objectForStringKey("fields"));
    if (!incoming || !fields) return {};
    std::string sheetName = sheet->name()->stdString();
    // The record held here decides whether this is an addition or a change; what the sender calls
    // it plays no part.
    NSDictionary* local = sheet->matrix()->objectWithRecordId(stringIn(incoming, "__recordId"));
    auto refused = [&](const std::string& what) {
        return Judgement{Verdict::refused, "the sender " + textOf(uniqueId_) + " may not " + what +
                                               " in sheet '" + sheetName + "'"};
    };
    if (!local) {
        if (!has("deposit", sheet)) return refused("add records");
        // Someone else's record is brought by those who may change every
        // record (a push), not by a depositor.
        NSObject* creator = incoming->objectForStringKey("__creator");
        // For a new record the only creator to go by is the one it brings. A depositor may bring
        // their own record or one that names no creator.
        if (creator && !created(incoming) && !has("update", sheet))
            return refused("add a record created by another user");
    } else if (!has("update", sheet) && !(has("updateown", sheet) && created(local))) {
        // Ownership was tested on the local record, since the incoming one could name any creator.
        // A receipt passes here at once, without the field checks below, because its fields are
        // already limited to two.
        if (isReceiptOfOwnMessage(sheet, contents, local)) return {};
        return refused("change record '" + textOf(stringIn(local, "__recordId")) + "'");
    }
    // The fields a new record brings are all of its values; a change brings
    // the fields it names.
    Ref<NSMutableArray> named = NSMutableArray::array();
    // All keys are taken for a new record, so a restricted value counts even if the sender left
    // its name out of "fields".
    if (!local) {
        Ref<NSMutableArray> keys = incoming->allKeys();
        for (NSObject* key : *keys)
            named->addObject(key);
    } else {
        for (NSObject* field : *fields)
            named->addObject(field);
    }
    for (NSObject* item : *named) {
        auto* field = as<NSString>(item);
        if (!field) continue;
        // Whoever may update only their own records must not touch the field that ownership rests
        // on, even to write the same value.
        if (field->view() == "__creator" && local && !has("update", sheet))
            return refused("change the creator of a record");
        std::string why = fieldRefused(sheet, incoming, local, field);
        if (!why.empty()) return refused(why);
    }
    return {};
}

// Returns an empty text when the field may be set, otherwise the words that refused() puts after
// "may not". Sheet rights have been checked by then; this looks at the field's own roles only.
std::string Q3IncomingRights::fieldRefused(Q3Sheet* sheet, NSDictionary* incoming,
                                           NSDictionary* local, NSString* field) const {
    if (issuer_) return {};
    Ref<NSMutableArray> allowed = sheet->access()->objectsForKey(field);
    // A field without access roles is open to everyone who passed the sheet's rights.
    if (allowed->count() == 0) return {};
    // One shared role is enough. With the field open to roles A and B, a sender holding B and C
    // may set it.
    if (NSSet::setWithArray(allowed)->intersectsSet(roles_)) return {};
    NSObject* value = incoming->objectForKey(field);
    // What the sender did not touch is no change: the value held here, or
    // for a new record nothing or the configured default.
    if (local && sameValue(value, local->objectForKey(field))) return {};
    // For a restricted field with the default "open", a new record may bring "open" or nothing,
    // while "closed" is refused. Senders often fill such fields without meaning to, as the form
    // does it for them.
    if (!local) {
        NSObject* configured = sheet->defaultValues()->objectForKey(field);
        if (isEmptyValue(value) || sameValue(value, configured)) return {};
        // A date default ("today") is computed where the record was made.
        if (configured && as<NSDate>(value)) return {};
    }
    return "change field '" + textOf(field) + "'";
}

bool Q3IncomingRights::isReceiptOfOwnMessage(Q3Sheet* sheet, NSDictionary* contents,
                                             NSDictionary* local) const {
    NSString* source = sheet->primarySourceName();
    if (!source || source->view() != "message") return false;
    NSObject* whom = local->objectForStringKey("whom");
    // The addressee is read from the local record, so a sender cannot become one by naming
    // themselves in the delta.
    if (!whom || !whom->isEqual(uniqueId_)) return false;
    auto* fields = as<NSArray>(contents->objectForStringKey("fields"));
    // Relies on judgeSet having checked that "fields" is an array. A single other field, or an
    // item that is no text, makes the whole change an ordinary one.
    for (NSObject* item : *fields) {
        auto* field = as<NSString>(item);
        if (!field || (field->view() != "status" && field->view() != "dummy")) return false;
    }
    return true;
}

Q3IncomingRights::Judgement Q3IncomingRights::judgeDelete(NSDictionary* contents, Q3Sheet* sheet) {
    NSString* objectId = stringIn(contents, "objectId");
    if (!objectId) return {};
    // The full right needs no local record, so a deletion can be allowed for a record that is not
    // held here.
    if (has("remove", sheet)) return {};
    NSDictionary* local = sheet->matrix()->objectWithRecordId(objectId);
    // The creator is known only from the local record. Without it, a sender who may remove just
    // their own records is refused.
    if (has("removeown", sheet) && local && created(local)) return {};
    return {Verdict::refused, "the sender " + textOf(uniqueId_) + " may not remove record '" +
                                  textOf(objectId) + "' in sheet '" + sheet->name()->stdString() +
                                  "'"};
}
