#include "WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"

#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "sync/LXUser.h"
#include <atomic>

using namespace wstest;

namespace {

Ref<NSMutableDictionary> setDelta(const char* sheet, std::initializer_list<const char*> fields,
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

Ref<NSMutableDictionary> deleteDelta(const char* sheet, const char* id) {
    Ref<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    d->setObject_forKey(S("delete"), S("action"));
    d->setObject_forKey(S(sheet), S("sheet"));
    d->setObject_forKey(S(id), S("objectId"));
    return d;
}

class IncomingChangesTest : public WorkspaceFixture {};

TEST_F(IncomingChangesTest, SetAppliesOnlyTheNamedFieldsAndMarksUnseen) {
    Q3Workspace* ws = open();
    putRecord(ws, "contacts", "c1", {{"name", "Anna"}, {"notes", "local"}});
    Q3Matrix* m = ws->sheetNamed("contacts")->matrix();
    m->markAsSeen_recordId(true, S("c1"));
    std::string modifier = fieldOf(ws, "contacts", "c1", "__modifier");

    EXPECT_TRUE(ws->processDeltaContents(setDelta("contacts", {"name", "status"},
                                                  record({{"__recordId", "c1"},
                                                          {"name", "Anna B."},
                                                          {"notes", "remote"},
                                                          {"__modifier", "X"}}))));
    EXPECT_EQ(fieldOf(ws, "contacts", "c1", "name"), "Anna B.");
    EXPECT_EQ(fieldOf(ws, "contacts", "c1", "notes"), "local");
    // Named, but without a value in the incoming record: left alone.
    EXPECT_EQ(fieldOf(ws, "contacts", "c1", "status"), "<none>");
    EXPECT_EQ(fieldOf(ws, "contacts", "c1", "__modifier"), modifier);
    EXPECT_FALSE(ws->setForSeenForKey(S("contacts"))->member(S("c1")));
}

TEST_F(IncomingChangesTest, SetOfAnUnknownRecordAppendsItAndDeleteRemovesIt) {
    Q3Workspace* ws = open();
    Q3Matrix* m = ws->sheetNamed("contacts")->matrix();
    int before = m->numberOfRows();
    EXPECT_TRUE(ws->processDeltaContents(
        setDelta("contacts", {"name"},
                 record({{"__recordId", "c9"}, {"name", "New"}, {"__creator", "Eva"}}))));
    EXPECT_EQ(m->numberOfRows(), before + 1);
    EXPECT_EQ(fieldOf(ws, "contacts", "c9", "__creator"), "Eva");

    EXPECT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "nosuch")));
    EXPECT_EQ(m->numberOfRows(), before + 1);
    EXPECT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "c9")));
    EXPECT_EQ(m->numberOfRows(), before);

    // Stored, not only in memory: a new start sees the same.
    open();
    EXPECT_EQ(fieldOf(workspace_, "contacts", "c9", "name"), "<no record>");
}

std::atomic<int> beeps{0};

TEST_F(IncomingChangesTest, ManyChangesInAShortTimeBeepOnce) {
    Q3Workspace* ws = open();
    beeps = 0;
    SetBeepHandler([] { ++beeps; });
    for (int i = 0; i < 10; ++i) {
        std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(ws->processDeltaContents(
            setDelta("contacts", {"name"}, record({{"__recordId", id.c_str()}, {"name", "N"}}))));
    }
    // Deletions are applied without a beep.
    ASSERT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "c1")));
    SetBeepHandler(nullptr);
    EXPECT_EQ(beeps.load(), 1);
}

TEST_F(IncomingChangesTest, UnknownActionsAndSheetsAreRefusedOrAnsweredWithoutAWindow) {
    Q3Workspace* ws = open();
    Ref<NSMutableDictionary> odd = deleteDelta("contacts", "c1");
    odd->setObject_forKey(S("merge"), S("action"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ws->processDeltaContents(odd));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown action for incoming delta: merge\n");

    // Contents that can never be applied are discarded (answered true, so
    // they do not hold the deltas behind them), and change nothing.
    int rows = ws->sheetNamed("contacts")->matrix()->numberOfRows();
    Ref<NSMutableDictionary> noFields = setDelta("contacts", {}, record({{"__recordId", "c5"}}));
    noFields->removeObjectForKey(S("fields"));
    Ref<NSMutableDictionary> noId = deleteDelta("contacts", "x");
    noId->removeObjectForKey(S("objectId"));
    Ref<NSMutableDictionary> noRecordId = setDelta("contacts", {"name"}, record({{"name", "X"}}));
    for (NSDictionary* bad : {noRecordId.get(), noFields.get(), noId.get()}) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ws->processDeltaContents(bad));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("discarded"), std::string::npos);
    }
    EXPECT_EQ(ws->sheetNamed("contacts")->matrix()->numberOfRows(), rows);

    ws->setUnknownSheetAnswer(0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ws->processDeltaContents(deleteDelta("nosuch", "x")));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("could not find sheet 'nosuch'\n"), std::string::npos);
    ws->setUnknownSheetAnswer(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ws->processDeltaContents(deleteDelta("nosuch", "x")));
    testing::internal::GetCapturedStdout();
}

TEST_F(IncomingChangesTest, OnlyUsersOfTheWorkspaceMaySendChanges) {
    Q3Workspace* ws = open();
    auto rename = [&](const char* sender) {
        return ws->processDeltaContents_fromSender(
            setDelta("role", {"name"}, record({{"__recordId", "role-reader"}, {"name", sender}})),
            LXUser::userWithString(S(sender)));
    };
    // A new installation knows nobody else yet: its first push comes from
    // someone it cannot check.
    EXPECT_TRUE(rename("Eva Kral/Ops/Acme-user-eva"));
    EXPECT_EQ(fieldOf(ws, "role", "role-reader", "name"), "Eva Kral/Ops/Acme-user-eva");

    putRecord(
        ws, "user", "user-eva",
        {{"firstName", "Eva"}, {"lastName", "Kral"}, {"orgUnit", "Ops"}, {"company", "Acme"}});
    testing::internal::CaptureStdout();
    for (const char* stranger :
         {"Mallory Evil/Nowhere/None-stranger-1", "Mallory Evil/Nowhere/None-user-eva",
          "Eva Kral/Ops/Acme-user-jan"})
        EXPECT_TRUE(rename(stranger)) << "discarded, so it does not block the queue";
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("delta from 'Mallory Evil/Nowhere/None-stranger-1', who is no user here, "
                       "discarded"),
              std::string::npos)
        << log;
    EXPECT_EQ(fieldOf(ws, "role", "role-reader", "name"), "Eva Kral/Ops/Acme-user-eva");

    EXPECT_TRUE(rename("Eva Kral/Ops/Acme-user-eva"));
    EXPECT_TRUE(ws->processDeltaContents_fromSender(
        deleteDelta("role", "role-reader"),
        LXUser::userWithString(S("Eva Kral/Ops/Acme-user-eva"))));
    EXPECT_EQ(fieldOf(ws, "role", "role-reader", "name"), "<no record>");
}

// The addressee's side of a message: sent -> delivered on arrival, the
// receipt committed, read on selection; everybody else keeps the status.
class MessageStatusTest : public WorkspaceFixture {};

TEST_F(MessageStatusTest, ArrivalForTheAddresseeMarksDeliveredWithAReceipt) {
    Q3Workspace* ws = open();
    ASSERT_TRUE(ws->processDeltaContents(setDelta(
        "message", {"whom", "message", "status"},
        record(
            {{"__recordId", "m1"}, {"whom", "user-jan"}, {"message", "hi"}, {"status", "sent"}}))));
    EXPECT_EQ(fieldOf(ws, "message", "m1", "status"), "delivered");
    EXPECT_EQ(fieldOf(ws, "message", "m1", "dummy"), "delivery");
    // The receipt is a local commit with synchronisation: stamped modified.
    EXPECT_EQ(fieldOf(ws, "message", "m1", "__modifier"), qelfixture::kUserId);
}

struct ArrivalCase {
    const char* name;
    const char* whom;
    const char* status;
    const char* expected;
};

class MessageArrivalTest : public WorkspaceFixture,
                           public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(MessageArrivalTest, OnlyTheAddresseeChangesTheStatus) {
    Q3Workspace* ws = open();
    const ArrivalCase& c = GetParam();
    ASSERT_TRUE(ws->processDeltaContents(
        setDelta("message", {"whom", "status"},
                 record({{"__recordId", "m2"}, {"whom", c.whom}, {"status", c.status}}))));
    EXPECT_EQ(fieldOf(ws, "message", "m2", "status"), c.expected);
    EXPECT_EQ(fieldOf(ws, "message", "m2", "dummy"), "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageArrivalTest,
    ::testing::Values(ArrivalCase{"ForSomeoneElse", "user-eva", "sent", "sent"},
                      ArrivalCase{"ForNobody", "nosuch", "sent", "sent"},
                      ArrivalCase{"ReadByOther", "user-eva", "read", "read"},
                      ArrivalCase{"DeliveredOther", "user-eva", "delivered", "delivered"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MessageStatusTest, SelectingMarksReadOnlyOnceDelivered) {
    Q3Workspace* ws = open();
    putRecord(ws, "message", "m3", {{"whom", "user-jan"}, {"status", "sent"}});
    putRecord(ws, "message", "m4", {{"whom", "user-jan"}, {"status", "delivered"}});
    putRecord(ws, "message", "m5", {{"whom", "user-eva"}, {"status", "delivered"}});
    Q3Sheet* sheet = ws->sheetNamed("message");
    for (const char* id : {"m3", "m4", "m5"})
        sheet->didSelectRow(NSNumber::numberWithInt(sheet->matrix()->rowForRecordId(S(id))));
    EXPECT_EQ(fieldOf(ws, "message", "m3", "status"), "sent");
    EXPECT_EQ(fieldOf(ws, "message", "m4", "status"), "read");
    EXPECT_EQ(fieldOf(ws, "message", "m5", "status"), "delivered");
}

TEST_F(MessageStatusTest, ViewOntoMessagesMovesTheStatusToo) {
    install().writeConfiguration("(((name user) (field firstName as string)) "
                                 "((name message) (field whom as string) (field status as string)) "
                                 "((source message) (name inbox) (field status as string)))");
    Q3Workspace* ws = open();
    putRecord(ws, "message", "m6", {{"whom", "user-jan"}, {"status", "delivered"}});
    Q3Sheet* inbox = ws->sheetNamed("inbox");
    inbox->didSelectRow(NSNumber::numberWithInt(inbox->matrix()->rowForRecordId(S("m6"))));
    EXPECT_EQ(fieldOf(ws, "message", "m6", "status"), "read");
}

class SeenMarksTest : public WorkspaceFixture {};

TEST_F(SeenMarksTest, MarksAreKeptPerMatrixNameAcrossStarts) {
    Q3Workspace* ws = open();
    NSMutableSet* contacts = ws->setForSeenForKey(S("contacts"));
    EXPECT_EQ(contacts->count(), 0u);
    EXPECT_EQ(ws->setForSeenForKey(S("contacts")), contacts);
    contacts->addObject(S("c1"));
    ws->setForSeenForKey(S("message"))->addObject(S("m1"));
    EXPECT_TRUE(ws->saveSetsForSeen());
    contacts->addObject(S("c2"));
    EXPECT_TRUE(ws->saveSetsForSeen());

    Q3Workspace* again = open();
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c1")));
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c2")));
    EXPECT_TRUE(again->setForSeenForKey(S("message"))->member(S("m1")));
    EXPECT_EQ(again->setsForSeen()->count(), 2u);
}

TEST_F(SeenMarksTest, ViewAndSourceShareOneSet) {
    Q3Workspace* ws = open();
    putRecord(ws, "contacts", "c1", {{"name", "Anna"}});
    ws->sheetNamed("contacts_view")->matrix()->markAsSeen_recordId(true, S("c1"));
    EXPECT_TRUE(ws->setForSeenForKey(S("contacts"))->member(S("c1")));
}

} // namespace
