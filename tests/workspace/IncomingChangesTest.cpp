/*
 * Checks what a workspace does with changes arriving from other installations. The tests build
 * deltas as dictionaries, hand them to processDeltaContents and look at the sheet, at the parked
 * deltas or at the seen marks. A delta is applied, recognised as a repeat, or parked with a
 * reason, and in each case the call returns true so that the next delta can follow. Many tests
 * open the workspace again to show that a result was stored; each open() replaces the workspace,
 * so pointers taken from the earlier one must not be used afterwards. The last tests cover message
 * status and the saving of seen marks.
 */
#include "WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"

#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "workspace/Q3ParkedDeltas.h"
#include <atomic>
#include <functional>

using namespace wstest;

namespace {

// Builds a "set" delta. The field list and the record are independent, so a test can name a field
// the record lacks, or send a value whose field is not named.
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

// Builds a "delete" delta, which carries just the record id where a "set" carries fields and a
// record.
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
    // Marked as seen first, so that its absence from the set at the end must be the work of the
    // delta.
    m->markAsSeen_recordId(true, S("c1"));
    // Kept from the local edit, to show that the modifier "X" in the delta does not replace it.
    std::string modifier = fieldOf(ws, "contacts", "c1", "__modifier");

    // The list names name and status, the record brings name, notes and __modifier. Only name is
    // in both, so it is the one field to change.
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
    // Counts are compared with this starting value, so the test does not depend on how many
    // contacts the fixture brings.
    int before = m->numberOfRows();
    EXPECT_TRUE(ws->processDeltaContents(
        setDelta("contacts", {"name"},
                 record({{"__recordId", "c9"}, {"name", "New"}, {"__creator", "Eva"}}))));
    EXPECT_EQ(m->numberOfRows(), before + 1);
    // The creator was not among the named fields, yet it is stored, because the record is new
    // here.
    EXPECT_EQ(fieldOf(ws, "contacts", "c9", "__creator"), "Eva");

    // Deleting a record that is not there succeeds and changes nothing.
    EXPECT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "nosuch")));
    EXPECT_EQ(m->numberOfRows(), before + 1);
    EXPECT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "c9")));
    EXPECT_EQ(m->numberOfRows(), before);

    // Stored, not only in memory: a new start sees the same.
    open();
    EXPECT_EQ(fieldOf(workspace_, "contacts", "c9", "name"), "<no record>");
}

// At namespace scope so that the handler can reach it without a capture, and atomic so that it may
// be counted up on another thread.
std::atomic<int> beeps{0};

TEST_F(IncomingChangesTest, ManyChangesInAShortTimeBeepOnce) {
    Q3Workspace* ws = open();
    beeps = 0;
    SetBeepHandler([] { ++beeps; });
    // Ten different records, so each delta is a real change and none is a repeat of the one
    // before.
    for (int i = 0; i < 10; ++i) {
        std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(ws->processDeltaContents(
            setDelta("contacts", {"name"}, record({{"__recordId", id.c_str()}, {"name", "N"}}))));
    }
    // Deletions are applied without a beep.
    ASSERT_TRUE(ws->processDeltaContents(deleteDelta("contacts", "c1")));
    // Removed before the check, so no later beep reaches this test's counter.
    SetBeepHandler(nullptr);
    EXPECT_EQ(beeps.load(), 1);
}

// What cannot be applied now is parked (and acknowledged), so the delta
// behind it is applied; nothing of the sheet changes meanwhile.
struct ParkCase {
    // The contents come from a function, so the toolkit objects are made when the test runs and
    // not while the table of cases is set up.
    const char* name;
    std::function<Ref<NSMutableDictionary>()> contents;
    const char* reason; // part of the parked entry's reason
    const char* log;    // a line the log must show, or ""
};

// Runs each delta that cannot be applied through the same steps: parked, nothing changed, next one
// applied, still listed after a restart.
class ParkedDeltaTest : public WorkspaceFixture, public ::testing::WithParamInterface<ParkCase> {};

TEST_P(ParkedDeltaTest, IsKeptWithItsReasonAndTheNextOneIsApplied) {
    const ParkCase& c = GetParam();
    Q3Workspace* ws = open();
    // Compared again after the bad delta, to show that it neither added nor removed a row.
    int rows = ws->sheetNamed("contacts")->matrix()->numberOfRows();
    testing::internal::CaptureStdout();
    // True although nothing was applied: parking counts as having dealt with the delta. A false
    // result would keep the sender from going on to the next one.
    EXPECT_TRUE(ws->processDeltaContents(c.contents()));
    std::string log = testing::internal::GetCapturedStdout();
    // An empty text means that the case does not check the log.
    if (*c.log) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    EXPECT_EQ(ws->sheetNamed("contacts")->matrix()->numberOfRows(), rows);

    EXPECT_TRUE(ws->processDeltaContents(
        setDelta("contacts", {"name"}, record({{"__recordId", "c7"}, {"name", "Behind"}}))));
    EXPECT_EQ(fieldOf(ws, "contacts", "c7", "name"), "Behind");

    // Kept durably: a new start lists it.
    Q3ParkedDeltas* parked = open()->parkedDeltas();
    // Exactly one entry also shows that the good delta sent behind it was not parked. The check
    // must stop the test on failure, because the next line takes the first identifier.
    ASSERT_EQ(parked->count(), 1u);
    Ref<NSMutableDictionary> entry = parked->entryWithId(parked->identifiers()[0]);
    ASSERT_TRUE(entry);
    EXPECT_NE(text(entry->objectForStringKey("reason")).find(c.reason), std::string::npos)
        << text(entry->objectForStringKey("reason"));
    // The contents are needed to apply the delta later; without them the entry could just be
    // reported.
    EXPECT_TRUE(entry->objectForStringKey("contents"));
    EXPECT_TRUE(entry->objectForStringKey("time"));
}

// Changes the dictionary it is given and returns the same one, which works because each caller
// passes a newly built delta.
Ref<NSMutableDictionary> without(Ref<NSMutableDictionary> d, const char* key) {
    d->removeObjectForKey(S(key));
    return d;
}

// The cases fall into three groups: a sheet or action unknown here, a delta lacking a part it
// needs, and names or identities of the wrong form. A word with letters beyond ASCII belongs to
// the first group: it is valid as a name and merely unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParkedDeltaTest,
    ::testing::Values(
        ParkCase{"UnknownSheet", [] { return deleteDelta("nosuch", "x"); }, "no sheet 'nosuch'",
                 "could not find sheet 'nosuch'\n"},
        ParkCase{"UnknownAction",
                 [] {
                     // Starts from a complete delete and replaces the action, so the unknown word
                     // "merge" is the one thing wrong with it.
                     Ref<NSMutableDictionary> d = deleteDelta("contacts", "c1");
                     d->setObject_forKey(S("merge"), S("action"));
                     return d;
                 },
                 "unknown action 'merge'", "unknown action for incoming delta: merge\n"},
        ParkCase{"SheetNameNotAWord", [] { return deleteDelta("../../planted", "x"); },
                 "not a plain word", ""},
        ParkCase{"UnknownSheetOfNonAsciiLetters", [] { return deleteDelta("ünits", "x"); },
                 "no sheet 'ünits'", ""},
        ParkCase{"NoSheet", [] { return without(deleteDelta("contacts", "x"), "sheet"); },
                 "names no sheet", ""},
        ParkCase{"SetWithoutRecordId",
                 [] {
                     return setDelta("contacts", {"name"}, record({{"name", "X"}}));
                 },
                 "without its record", ""},
        ParkCase{
            "SetWithoutFields",
            [] {
                // The key is removed altogether, so this is a delta without a field list and not
                // one with an empty list.
                return without(setDelta("contacts", {}, record({{"__recordId", "c5"}})), "fields");
            },
            "without its record", ""},
        ParkCase{"DeleteWithoutId",
                 [] { return without(deleteDelta("contacts", "x"), "objectId"); },
                 "without its record id", ""},
        ParkCase{"MalformedIdentity",
                 [] {
                     // Sheet, record id and sequence are all in order, so the origin "../o" alone
                     // must keep this delta from being applied.
                     Ref<NSMutableDictionary> d = deleteDelta("contacts", "x");
                     d->setObject_forKey(S("../o"), S("origin"));
                     d->setObject_forKey(NSNumber::numberWithInt(1), S("sequence"));
                     return d;
                 },
                 "not well-formed", ""}),
    [](const auto& info) { return info.param.name; });

// Follows one delta over two starts: parked while "survey" is unknown, still parked after a retry,
// then applied once a released form provides the sheet.
TEST_F(IncomingChangesTest, AParkedDeltaIsAppliedOnceAReleasedFormBringsItsSheet) {
    Q3Workspace* ws = open();
    EXPECT_TRUE(ws->processDeltaContents(
        setDelta("survey", {"title"}, record({{"__recordId", "s1"}, {"title", "Parked"}}))));
    // Starts at a number that cannot be the right answer, so the 0 checked below must have been
    // written by the call.
    uint32_t applied = 9;
    ASSERT_TRUE(ws->retryParkedDeltas(&applied).ok());
    // A retry that can apply nothing is no failure; the delta stays parked for the next attempt.
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(ws->parkedDeltas()->count(), 1u);

    // The running workspace is released before records are added to the files it works on.
    workspace_ = nullptr;
    install().addRecords("data/form", {record({{"__recordId", "f-survey"},
                                               {"name", "survey"},
                                               {"label", "Survey"},
                                               {"source", ""},
                                               {"status", "released"}})});
    // The field belongs to the form through "form", which holds the form's record id "f-survey"
    // and not its name "survey". Without this record the sheet would have no title field for the
    // delta to fill.
    install().addRecords("data/formfield", {record({{"__recordId", "ff-title"},
                                                    {"form", "f-survey"},
                                                    {"order", "1"},
                                                    {"name", "title"},
                                                    {"label", "Title"},
                                                    {"type", "string"},
                                                    {"location", "table"}})});
    ws = open();
    ASSERT_TRUE(ws->sheetNamed("survey"));
    ASSERT_TRUE(ws->retryParkedDeltas(&applied).ok());
    // The delta was parked in the start before, so applying it here also shows that its contents
    // were kept on disk.
    EXPECT_EQ(applied, 1u);
    EXPECT_EQ(fieldOf(ws, "survey", "s1", "title"), "Parked");
    EXPECT_EQ(ws->parkedDeltas()->count(), 0u);
}

TEST_F(IncomingChangesTest, ARepeatedDeltaIsAcknowledgedAndNotAppliedAgainAlsoAfterARestart) {
    // Builds a delta with an origin and a sequence, which is what lets the receiver recognise a
    // repeat; the deltas of the tests above have neither.
    auto identified = [](int64_t sequence, const char* name) {
        Ref<NSMutableDictionary> d =
            setDelta("contacts", {"name"}, record({{"__recordId", "c3"}, {"name", name}}));
        d->setObject_forKey(S("0123abcd"), S("origin"));
        // The number is passed as a double, which holds whole numbers exactly up to 2 to the power
        // of 53.
        d->setObject_forKey(NSNumber::numberWithDouble(static_cast<double>(sequence)),
                            S("sequence"));
        return d;
    };
    Q3Workspace* ws = open();
    ASSERT_TRUE(ws->processDeltaContents(identified(5, "First")));
    EXPECT_EQ(fieldOf(ws, "contacts", "c3", "name"), "First");
    // A local edit makes a second application visible: it would turn "Local" back into "First".
    putRecord(ws, "contacts", "c3", {{"name", "Local"}});

    EXPECT_TRUE(ws->processDeltaContents(identified(5, "First")));
    EXPECT_EQ(fieldOf(ws, "contacts", "c3", "name"), "Local");

    ws = open();
    EXPECT_TRUE(ws->processDeltaContents(identified(5, "First")));
    // Sequence 4 was not received before, but it lies below the highest one taken, 5, and so
    // counts as taken. Only 6 is new.
    EXPECT_TRUE(ws->processDeltaContents(identified(4, "Older")));
    EXPECT_EQ(fieldOf(ws, "contacts", "c3", "name"), "Local");
    EXPECT_TRUE(ws->processDeltaContents(identified(6, "Next")));
    EXPECT_EQ(fieldOf(ws, "contacts", "c3", "name"), "Next");

    // Another origin counts on its own; a parked delta is taken too, so its
    // repeat is not parked twice.
    Ref<NSMutableDictionary> other = identified(1, "Other");
    other->setObject_forKey(S("ffff0000"), S("origin"));
    // Sequence 1 is far below the 6 already taken, and is still applied because it comes from
    // another origin.
    EXPECT_TRUE(ws->processDeltaContents(other));
    EXPECT_EQ(fieldOf(ws, "contacts", "c3", "name"), "Other");
    Ref<NSMutableDictionary> lost = identified(7, "x");
    lost->setObject_forKey(S("nosuch"), S("sheet"));
    // The first call parks sequence 7 and marks it as taken; the second is then recognised as a
    // repeat, which leaves one entry.
    EXPECT_TRUE(ws->processDeltaContents(lost));
    EXPECT_TRUE(ws->processDeltaContents(lost));
    EXPECT_EQ(ws->parkedDeltas()->count(), 1u);
}

TEST_F(IncomingChangesTest, AChangeNamingAViewIsAppliedToItsSource) {
    Q3Workspace* ws = open();
    // Makes sure the sheet really is a view, since the test would prove nothing on a sheet with
    // its own records.
    ASSERT_FALSE(ws->sheetNamed("contacts_view")->isPrimary());
    EXPECT_TRUE(ws->processDeltaContents(setDelta(
        "contacts_view", {"name"}, record({{"__recordId", "c8"}, {"name", "Through the view"}}))));
    EXPECT_EQ(fieldOf(ws, "contacts", "c8", "name"), "Through the view");
    // A view has no records of its own to change, but the delta must be passed on to the source
    // and not parked as impossible.
    EXPECT_EQ(ws->parkedDeltas()->count(), 0u);
}

// The addressee's side of a message: sent -> delivered on arrival, the
// receipt committed, read on selection; everybody else keeps the status.
class MessageStatusTest : public WorkspaceFixture {};

// The delta arrives with status "sent" for user-jan, the user of this workspace, and the stored
// record must already say "delivered" when the call returns.
TEST_F(MessageStatusTest, ArrivalForTheAddresseeMarksDeliveredWithAReceipt) {
    Q3Workspace* ws = open();
    ASSERT_TRUE(ws->processDeltaContents(setDelta(
        "message", {"whom", "message", "status"},
        record(
            {{"__recordId", "m1"}, {"whom", "user-jan"}, {"message", "hi"}, {"status", "sent"}}))));
    EXPECT_EQ(fieldOf(ws, "message", "m1", "status"), "delivered");
    // Written along with the receipt, so the tests below use the absence of this field to show
    // that no receipt was made.
    EXPECT_EQ(fieldOf(ws, "message", "m1", "dummy"), "delivery");
    // The receipt is a local commit with synchronisation: stamped modified.
    EXPECT_EQ(fieldOf(ws, "message", "m1", "__modifier"), qelfixture::kUserId);
}

// One message that is not for the user of this workspace; the expected status equals the one that
// arrived.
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
    // The status alone could not show this for a message that arrived as delivered: a receipt
    // would leave the same word.
    EXPECT_EQ(fieldOf(ws, "message", "m2", "dummy"), "<none>");
}

// Covers another known user, an id that belongs to nobody, and statuses further along than "sent",
// which must not be set back.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageArrivalTest,
    ::testing::Values(ArrivalCase{"ForSomeoneElse", "user-eva", "sent", "sent"},
                      ArrivalCase{"ForNobody", "nosuch", "sent", "sent"},
                      ArrivalCase{"ReadByOther", "user-eva", "read", "read"},
                      ArrivalCase{"DeliveredOther", "user-eva", "delivered", "delivered"}),
    [](const auto& info) { return info.param.name; });

// m3 and m4 are for this user, but only m4 has been delivered, so m4 alone becomes "read". m5 is
// delivered to someone else and keeps its status.
TEST_F(MessageStatusTest, SelectingMarksReadOnlyOnceDelivered) {
    Q3Workspace* ws = open();
    putRecord(ws, "message", "m3", {{"whom", "user-jan"}, {"status", "sent"}});
    putRecord(ws, "message", "m4", {{"whom", "user-jan"}, {"status", "delivered"}});
    putRecord(ws, "message", "m5", {{"whom", "user-eva"}, {"status", "delivered"}});
    Q3Sheet* sheet = ws->sheetNamed("message");
    // Selection passes a row number, so it is looked up by record id right before use and does not
    // depend on the order of the rows.
    for (const char* id : {"m3", "m4", "m5"})
        sheet->didSelectRow(NSNumber::numberWithInt(sheet->matrix()->rowForRecordId(S(id))));
    EXPECT_EQ(fieldOf(ws, "message", "m3", "status"), "sent");
    EXPECT_EQ(fieldOf(ws, "message", "m4", "status"), "read");
    EXPECT_EQ(fieldOf(ws, "message", "m5", "status"), "delivered");
}

// The view declares status but not whom, so finding the addressee cannot depend on the fields of
// the view itself.
TEST_F(MessageStatusTest, ViewOntoMessagesMovesTheStatusToo) {
    install().writeConfiguration("(((name user) (field firstName as string)) "
                                 "((name message) (field whom as string) (field status as string)) "
                                 "((source message) (name inbox) (field status as string)))");
    Q3Workspace* ws = open();
    putRecord(ws, "message", "m6", {{"whom", "user-jan"}, {"status", "delivered"}});
    Q3Sheet* inbox = ws->sheetNamed("inbox");
    // The row comes from the view's matrix, because that is the sheet on which the selection
    // happens; the result is then read from the source.
    inbox->didSelectRow(NSNumber::numberWithInt(inbox->matrix()->rowForRecordId(S("m6"))));
    EXPECT_EQ(fieldOf(ws, "message", "m6", "status"), "read");
}

class SeenMarksTest : public WorkspaceFixture {};

// Saves c1 and m1, then starts with the marks being read beside the load, adds c2 and saves. All
// three must be there at the next start.
TEST_F(SeenMarksTest, MarksReadBesideTheLoadAreTheSavedOnesAndSaveAgain) {
    Q3Workspace* ws = open();
    ws->setForSeenForKey(S("contacts"))->addObject(S("c1"));
    ws->setForSeenForKey(S("message"))->addObject(S("m1"));
    EXPECT_TRUE(ws->saveSetsForSeen());
    workspace_ = nullptr;
    Q3Workspace::Prepared prepared;
    // Asks for the saved marks to be read while the sheets are still loading.
    prepared.seenMarks = true;
    // Builds contacts but not message, so the mark m1 belongs to a sheet that this start does not
    // have and must still survive its save.
    workspace_ = Q3Workspace::workspaceWithFile_userInfo_only(NSSTR("conf/cro.qel"), info_,
                                                              {"contacts"}, prepared);
    // Saved first: the marks being read are waited for, not written over.
    workspace_->setForSeenForKey(S("contacts"))->addObject(S("c2"));
    // If this save went ahead before the reading was done, the file would hold c2 and lose the
    // earlier marks.
    EXPECT_TRUE(workspace_->saveSetsForSeen());
    EXPECT_TRUE(workspace_->setForSeenForKey(S("contacts"))->member(S("c1")));

    Q3Workspace* again = open();
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c1")));
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c2")));
    EXPECT_TRUE(again->setForSeenForKey(S("message"))->member(S("m1")));
}

TEST_F(SeenMarksTest, MarksAreKeptPerMatrixNameAcrossStarts) {
    Q3Workspace* ws = open();
    NSMutableSet* contacts = ws->setForSeenForKey(S("contacts"));
    EXPECT_EQ(contacts->count(), 0u);
    // The same set object is returned each time, so a pointer to it can be kept and marks added
    // through it are included in the next save.
    EXPECT_EQ(ws->setForSeenForKey(S("contacts")), contacts);
    contacts->addObject(S("c1"));
    ws->setForSeenForKey(S("message"))->addObject(S("m1"));
    EXPECT_TRUE(ws->saveSetsForSeen());
    // Added after a first save, to show that a later save writes the changed set again.
    contacts->addObject(S("c2"));
    EXPECT_TRUE(ws->saveSetsForSeen());

    Q3Workspace* again = open();
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c1")));
    EXPECT_TRUE(again->setForSeenForKey(S("contacts"))->member(S("c2")));
    EXPECT_TRUE(again->setForSeenForKey(S("message"))->member(S("m1")));
    // One set for each of the two names used; nothing else is stored beside them.
    EXPECT_EQ(again->setsForSeen()->count(), 2u);
}

// The mark is made through the view's matrix and found under the name of the source, so a record
// seen in one is seen in the other.
TEST_F(SeenMarksTest, ViewAndSourceShareOneSet) {
    Q3Workspace* ws = open();
    putRecord(ws, "contacts", "c1", {{"name", "Anna"}});
    ws->sheetNamed("contacts_view")->matrix()->markAsSeen_recordId(true, S("c1"));
    EXPECT_TRUE(ws->setForSeenForKey(S("contacts"))->member(S("c1")));
}

} // namespace
