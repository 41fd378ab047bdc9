// An incoming change is applied only when its sender holds the right for it
// in this copy, as the form would judge that sender; what fails is parked.
#include "WorkspaceTestSupport.h"

#include "foundation/NSArray.h"
#include "foundation/NSMutableArray.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXUser.h"
#include "workspace/Q3ParkedDeltas.h"

#include <functional>

using namespace wstest;

namespace {

// Each sender string is the matching identity string below plus "-" and the id of the user record,
// so "Bob Baker/Sales/Acme" and "user-bob" give kBob. Deltas are sent under the long form, while
// the __creator field of a record holds the short one. Both must agree with the names, orgUnit and
// company put in by openWithPeers.
constexpr const char* kBob = "Bob Baker/Sales/Acme-user-bob";  // group All: clerk
constexpr const char* kAnn = "Ann Admin/Office/Acme-user-ann"; // group Admins
constexpr const char* kBobId = "Bob Baker/Sales/Acme";
constexpr const char* kAnnId = "Ann Admin/Office/Acme";

// The names in fields and the keys in object are set independently and nothing here makes them
// agree. Tests rely on that: __creator and __recordId travel in the object without being listed as
// fields.
Ref<NSMutableDictionary> setOf(const char* sheet, std::initializer_list<const char*> fields,
                               Ref<NSMutableDictionary> object) {
    Ref<NSMutableArray> names = NSMutableArray::array();
    for (const char* f : fields)
        names->addObject(S(f));
    Ref<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    d->setObject_forKey(S("set"), S("action"));
    d->setObject_forKey(S(sheet), S("sheet"));
    d->setObject_forKey(names, S("fields"));
    d->setObject_forKey(object, S("object"));
    return d;
}

// A deletion names its record under "objectId" and carries no object, whereas a set has the id
// inside its object as "__recordId".
Ref<NSMutableDictionary> deletionOf(const char* sheet, const char* id) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    d->setObject_forKey(S("delete"), S("action"));
    d->setObject_forKey(S(sheet), S("sheet"));
    d->setObject_forKey(S(id), S("objectId"));
    return d;
}

class IncomingRightsTest : public WorkspaceFixture {
protected:
    // Gives the workspace one member, one administrator and one contact created by each, so a case
    // can pick own or foreign records and weak or strong senders. Call it before deliver, because
    // these user records decide how a sender is judged.
    Q3Workspace* openWithPeers() {
        Q3Workspace* ws = open();
        putRecord(ws, "user", "user-bob",
                  {{"firstName", "Bob"},
                   {"lastName", "Baker"},
                   {"orgUnit", "Sales"},
                   {"company", "Acme"},
                   {"groups", "group-all"}});
        putRecord(ws, "user", "user-ann",
                  {{"firstName", "Ann"},
                   {"lastName", "Admin"},
                   {"orgUnit", "Office"},
                   {"company", "Acme"},
                   {"groups", "group-admins"}});
        // The notes value "kept" matters: MemberSendsThatFieldUnchanged sends exactly this text to
        // show that an equal value needs no right to the field.
        putRecord(ws, "contacts", "c-ann",
                  {{"name", "Ann's"}, {"notes", "kept"}, {"__creator", kAnnId}});
        putRecord(ws, "contacts", "c-bob",
                  {{"name", "Bob's"}, {"notes", "kept"}, {"__creator", kBobId}});
        return ws;
    }
    // Hands the contents to the workspace as a delta of that sender.
    bool deliver(const char* sender, NSDictionary* contents) {
        // The result tells that the delta was dealt with, not that it was applied. Refused changes
        // are expected to return true as well, so a test has to look at the records and the parked
        // deltas for the outcome.
        Ref<LXDelta> delta = LXDelta::deltaWithPool_sender_contents(
            LXPool::poolWithName(S("TRBk9d")), LXUser::userWithString(S(sender)), contents);
        return workspace_->processDelta(delta);
    }
    // The check for an empty list comes first because back() on an empty container is undefined.
    // Where several changes are parked, as in ARevokedSenderIsRefused, the tests count on the last
    // identifier belonging to the latest one.
    std::string lastParkedReason() {
        Q3ParkedDeltas* parked = workspace_->parkedDeltas();
        if (parked->count() == 0) return "";
        Ref<NSMutableDictionary> entry = parked->entryWithId(parked->identifiers().back());
        return text(entry->objectForStringKey("reason"));
    }
};

struct RightCase {
    const char* name;
    const char* sender;
    // A function rather than a ready dictionary, because gtest builds the table before any fixture
    // exists. The test body calls it, so each run gets a dictionary of its own.
    std::function<Ref<NSMutableDictionary>()> contents;
    // Where the outcome shows: sheet, record, field, the value when applied.
    const char* sheet;
    const char* id;
    const char* field;
    // Read only when refusal is empty. A refused case leaves it "" since the test compares with
    // the value from before delivery; a removal that succeeds puts "<no record>" here, the text
    // fieldOf gives for a missing record.
    const char* applied;
    const char* refusal; // part of the parked reason, or "" when applied
};

// The parameter interface is added here and not in IncomingRightsTest, so that the plain TEST_F
// tests further down can use the same helpers without a parameter.
class IncomingRightCaseTest : public IncomingRightsTest,
                              public ::testing::WithParamInterface<RightCase> {};

TEST_P(IncomingRightCaseTest, IsAppliedOnlyWithTheSendersRight) {
    const RightCase& c = GetParam();
    Q3Workspace* ws = openWithPeers();
    // Taken before delivery so a refusal can be checked against whatever stood there. For an id
    // that does not exist yet, such as "c-new", this is "<no record>", and the later comparison
    // then proves that no record was created.
    std::string before = fieldOf(ws, c.sheet, c.id, c.field);
    ASSERT_TRUE(deliver(c.sender, c.contents()));
    // An empty string starts with its terminating zero, so this is false exactly for the cases
    // that expect the change to be applied.
    if (*c.refusal) {
        EXPECT_EQ(fieldOf(ws, c.sheet, c.id, c.field), before);
        EXPECT_EQ(ws->parkedDeltas()->count(), 1u);
        EXPECT_NE(lastParkedReason().find(c.refusal), std::string::npos) << lastParkedReason();
    } else {
        EXPECT_EQ(fieldOf(ws, c.sheet, c.id, c.field), c.applied);
        EXPECT_EQ(ws->parkedDeltas()->count(), 0u) << lastParkedReason();
    }
}

// The record "role-admin" is not put in by openWithPeers, so it has to come with the workspace
// that open() returns. Its name there is "admin", which later tests compare against after a
// refusal.
Ref<NSMutableDictionary> renameAdminRole() {
    return setOf("role", {"name"}, record({{"__recordId", "role-admin"}, {"name", "nobody"}}));
}

Ref<NSMutableDictionary> moveBobToAdmins() {
    return setOf("user", {"groups"},
                 record({{"__recordId", "user-bob"}, {"groups", "group-admins"}}));
}

// Many cases come in pairs that differ in one point, the sender, the creator or the record, so
// that this point alone explains the different outcome. The name of a case becomes part of the
// test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingRightCaseTest,
    ::testing::Values(
        RightCase{"MemberForgesTheRoleSheet", kBob, renameAdminRole, "role", "role-admin", "name",
                  "", "may not change record 'role-admin' in sheet 'role'"},
        RightCase{"AdministratorChangesTheRoleSheet", kAnn, renameAdminRole, "role", "role-admin",
                  "name", "nobody", ""},
        RightCase{"MemberMakesHimselfAdministrator", kBob, moveBobToAdmins, "user", "user-bob",
                  "groups", "", "may not change record 'user-bob'"},
        RightCase{"AdministratorMovesAMember", kAnn, moveBobToAdmins, "user", "user-bob", "groups",
                  "group-admins", ""},
        RightCase{"MemberAddsARole", kBob,
                  [] {
                      // No record "role-new" exists, so the right to add is judged here, not the
                      // right to change as in the first case.
                      return setOf("role", {"name"},
                                   record({{"__recordId", "role-new"}, {"name", "admin"}}));
                  },
                  "role", "role-new", "name", "", "may not add records"},
        RightCase{"MemberDepositsAContact", kBob,
                  [] {
                      return setOf(
                          "contacts", {"name"},
                          record(
                              {{"__recordId", "c-new"}, {"name", "New"}, {"__creator", kBobId}}));
                  },
                  "contacts", "c-new", "name", "New", ""},
        RightCase{"MemberDepositsAContactInAnothersName", kBob,
                  [] {
                      // Differs from the deposit before it only in __creator: with kBobId it is
                      // applied, with kAnnId the sender and the claimed creator disagree and it is
                      // parked.
                      return setOf(
                          "contacts", {"name"},
                          record(
                              {{"__recordId", "c-new"}, {"name", "New"}, {"__creator", kAnnId}}));
                  },
                  "contacts", "c-new", "name", "", "created by another user"},
        RightCase{"MemberUpdatesHisOwnContact", kBob,
                  [] {
                      // No __creator is sent. Bob counts as the owner because the stored record
                      // names kBobId.
                      return setOf("contacts", {"name"},
                                   record({{"__recordId", "c-bob"}, {"name", "Bob's new"}}));
                  },
                  "contacts", "c-bob", "name", "Bob's new", ""},
        RightCase{"MemberUpdatesAnothersContact", kBob,
                  [] {
                      // The delta claims Bob as creator, but the stored record says kAnnId. The
                      // refusal shows that the stored creator decides, not the one sent along.
                      return setOf(
                          "contacts", {"name"},
                          record(
                              {{"__recordId", "c-ann"}, {"name", "Taken"}, {"__creator", kBobId}}));
                  },
                  "contacts", "c-ann", "name", "", "may not change record 'c-ann'"},
        RightCase{"MemberChangesAFieldOnlyAdministratorsMay", kBob,
                  [] {
                      // Bob may update this record, as the case MemberUpdatesHisOwnContact shows,
                      // so the refusal can only concern the field.
                      return setOf("contacts", {"notes"},
                                   record({{"__recordId", "c-bob"}, {"notes", "forged"}}));
                  },
                  "contacts", "c-bob", "notes", "", "may not change field 'notes'"},
        RightCase{"MemberSendsThatFieldUnchanged", kBob,
                  [] {
                      // Lists notes as a changed field, yet its value equals the stored "kept", so
                      // the delta passes and the new name is applied.
                      return setOf(
                          "contacts", {"name", "notes"},
                          record(
                              {{"__recordId", "c-bob"}, {"name", "Renamed"}, {"notes", "kept"}}));
                  },
                  "contacts", "c-bob", "name", "Renamed", ""},
        RightCase{"MemberDepositsWithThatFieldFilled", kBob,
                  [] {
                      // A new record has no stored notes to be equal to, so filling the field
                      // counts as changing it. The whole deposit is parked, which is why the case
                      // looks at name and expects no record.
                      return setOf("contacts", {"name", "notes"},
                                   record({{"__recordId", "c-new"},
                                           {"name", "New"},
                                           {"notes", "forged"},
                                           {"__creator", kBobId}}));
                  },
                  "contacts", "c-new", "name", "", "may not change field 'notes'"},
        RightCase{"AdministratorChangesThatField", kAnn,
                  [] {
                      return setOf("contacts", {"notes"},
                                   record({{"__recordId", "c-bob"}, {"notes", "by admin"}}));
                  },
                  "contacts", "c-bob", "notes", "by admin", ""},
        RightCase{"MemberRemovesHisOwnContact", kBob,
                  [] { return deletionOf("contacts", "c-bob"); }, "contacts", "c-bob", "name",
                  "<no record>", ""},
        RightCase{"MemberRemovesAnothersContact", kBob,
                  [] { return deletionOf("contacts", "c-ann"); }, "contacts", "c-ann", "name", "",
                  "may not remove record 'c-ann'"},
        RightCase{"StrangerChangesAContact", "Eve Evil/X/Y-user-eve",
                  [] {
                      // No user record "user-eve" is put in, so the sender cannot be judged at
                      // all. The reason therefore speaks of the user and not of a missing right.
                      return setOf("contacts", {"name"},
                                   record({{"__recordId", "c-bob"}, {"name", "Eve's"}}));
                  },
                  "contacts", "c-bob", "name", "", "is no user here yet"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IncomingRightsTest, AChangeFromAnUnknownSenderWaitsForTheirUserRecord) {
    Q3Workspace* ws = openWithPeers();
    const char* eva = "Eva Dvorak/IT/Acme-user-eva";
    // The creator is the sender string without "-user-eva", so once she is known the deposit is in
    // her own name. Until then it has to wait.
    ASSERT_TRUE(deliver(eva, setOf("contacts", {"name"},
                                   record({{"__recordId", "c-eva"},
                                           {"name", "Eva's"},
                                           {"__creator", "Eva Dvorak/IT/Acme"}}))));
    EXPECT_EQ(fieldOf(ws, "contacts", "c-eva", "name"), "<no record>");
    EXPECT_EQ(ws->parkedDeltas()->count(), 1u);

    // Her record, sent by one who may add users: her change follows.
    ASSERT_TRUE(
        deliver(kAnn, setOf("user", {"firstName", "lastName", "orgUnit", "company", "groups"},
                            record({{"__recordId", "user-eva"},
                                    {"firstName", "Eva"},
                                    {"lastName", "Dvorak"},
                                    {"orgUnit", "IT"},
                                    {"company", "Acme"},
                                    {"groups", "group-all"}}))));
    EXPECT_EQ(fieldOf(ws, "user", "user-eva", "groups"), "group-all");
    // The test never calls retryParkedDeltas. Handling Ann's delta must itself bring in the
    // waiting change, which takes the parked count from 1 to 0.
    EXPECT_EQ(fieldOf(ws, "contacts", "c-eva", "name"), "Eva's");
    EXPECT_EQ(ws->parkedDeltas()->count(), 0u);
}

TEST_F(IncomingRightsTest, TheIssuerOfTheKeyHoldsEveryRightAtAnInstallationThatKnowsNoOne) {
    Q3Workspace* ws = open();
    // Has to be set before the first delivery and must equal the id at the end of the sender
    // string. No user record is put in, so this entry is all that speaks for the sender of the
    // first delta; by the second, that sender's own record is in group-admins.
    ws->userInfo()->setObject_forKey(S("user-root"), S("Issuer"));
    const char* root = "Rita Root/Office/Acme-user-root";
    // The issuer's own record, then what only administrators may change.
    ASSERT_TRUE(deliver(root, setOf("user", {"firstName", "groups"},
                                    record({{"__recordId", "user-root"},
                                            {"firstName", "Rita"},
                                            {"groups", "group-admins"}}))));
    ASSERT_TRUE(deliver(root, renameAdminRole()));
    EXPECT_EQ(fieldOf(ws, "user", "user-root", "firstName"), "Rita");
    EXPECT_EQ(fieldOf(ws, "role", "role-admin", "name"), "nobody");
    EXPECT_EQ(ws->parkedDeltas()->count(), 0u);
}

TEST_F(IncomingRightsTest, ARevokedSenderIsRefused) {
    Q3Workspace* ws = openWithPeers();
    // Ann's same change is applied in AdministratorChangesTheRoleSheet, so the revocation is the
    // only thing that can refuse it here.
    putRecord(ws, "user", "user-ann", {{"__revoked", "2026-12-01"}});
    ASSERT_TRUE(deliver(kAnn, renameAdminRole()));
    EXPECT_NE(lastParkedReason().find("is revoked"), std::string::npos) << lastParkedReason();

    // A removed user record revokes too, also when the same id comes again.
    ASSERT_TRUE(ws->sheetNamed("user")->updateDeletionOfObjectWithId(S("user-bob")).ok());
    // Bob could update this contact while his user record existed. The reason expected below also
    // differs from the one for a stranger, so a removed id must be told apart from one never seen.
    ASSERT_TRUE(deliver(
        kBob, setOf("contacts", {"name"}, record({{"__recordId", "c-bob"}, {"name", "After"}}))));
    EXPECT_EQ(fieldOf(ws, "contacts", "c-bob", "name"), "Bob's");
    EXPECT_NE(lastParkedReason().find("their user record was removed"), std::string::npos)
        << lastParkedReason();
    // Ann's change was parked first and must still be unapplied after the second delivery.
    EXPECT_EQ(fieldOf(ws, "role", "role-admin", "name"), "admin");
}

TEST_F(IncomingRightsTest, TheAddresseeOfAMessageSendsItsReceiptWithoutTheRightToUpdate) {
    Q3Workspace* ws = openWithPeers();
    // Bob is the addressee through his record id in whom, while the creator is Ann, so ownership
    // cannot be what lets his receipt through.
    putRecord(ws, "message", "m1",
              {{"whom", "user-bob"}, {"message", "Hi"}, {"status", "sent"}, {"__creator", kAnnId}});
    // The receipt lists "status" and a field "dummy" that has no value in the object, and carries
    // the message text without listing it. It must still pass as a change of the status alone.
    auto receipt = [](const char* status, const char* message) {
        return setOf("message", {"status", "dummy"},
                     record({{"__recordId", "m1"}, {"status", status}, {"message", message}}));
    };
    ASSERT_TRUE(deliver(kBob, receipt("delivered", "Hi")));
    EXPECT_EQ(fieldOf(ws, "message", "m1", "status"), "delivered");
    // Only the status: the text is not his to change.
    ASSERT_TRUE(deliver(kBob, setOf("message", {"message"},
                                    record({{"__recordId", "m1"}, {"message", "Forged"}}))));
    EXPECT_EQ(fieldOf(ws, "message", "m1", "message"), "Hi");
    // One parked delta for two deliveries: the receipt went through and only the change of the
    // text was held back.
    EXPECT_EQ(ws->parkedDeltas()->count(), 1u);
}

TEST_F(IncomingRightsTest, AParkedChangeIsJudgedAgainOnRetryByItsSender) {
    Q3Workspace* ws = openWithPeers();
    ASSERT_TRUE(deliver(kBob, renameAdminRole()));
    // Starts at 9 so that a retry which never writes the count cannot pass for one that applied
    // nothing.
    uint32_t applied = 9;
    ASSERT_TRUE(ws->retryParkedDeltas(&applied).ok());
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(fieldOf(ws, "role", "role-admin", "name"), "admin");
    // The refused change stays parked after the retry and is not entered a second time.
    EXPECT_EQ(ws->parkedDeltas()->count(), 1u);
}

} // namespace
