// Changes from other users applied field by field, incoming deletions, and
// the message hooks moving a message through sent, delivered and read.
#include "SheetsTestSupport.h"

#include "foundation/NSNumber.h"

using namespace sheetstest;

namespace {

// The inbox sheet names message as its source, so a record stored through one shows up in the
// other. Contacts has a status field as well, which lets the hook test tell a rule about the sheet
// from a rule about the field.
const char* kSheets = R"(
 ((name contacts) (field name as string) (field city as string) (field status as string))
 ((name message) (field whom as string) (field message as multiline) (field status as string))
 ((source message) (name inbox) (field message as multiline))
)";

// One call of the hand-off observer. A change fills fields and a deletion fills deletedId;
// whatever the call left null stays empty here. The record passed along is not kept.
struct Handed {
    std::vector<std::string> fields;
    std::string deletedId;
};

// Each test starts from open(), feeds changes into a sheet and then looks at three places: the
// records in the matrix, the hand-offs collected in handed_, and, after a second open(), what was
// stored. The sheet pointers are plain pointers renewed by open(), so a matrix pointer taken
// before a reopen must not be used after it.
class IncomingTest : public testing::Test {
protected:
    void SetUp() override { open(); }
    void open() {
        // Drops the old workspace first. Assigning the new one directly would build it while the
        // old one still held the same files.
        ws_ = nullptr;
        ws_ = openWorkspace(std::string(kPeopleSheets) + kSheets);
        contacts_ = sheetNamed(ws_, "contacts");
        message_ = sheetNamed(ws_, "message");
        inbox_ = sheetNamed(ws_, "inbox");
        handed_.clear();
        // Message and inbox both get the observer although they share records, so a hand-off
        // through either is seen, and the tests that expect one entry also show that it is not
        // reported twice.
        for (Q3Sheet* s : {contacts_, message_, inbox_})
            s->matrix()->setHandOffObserver([this](NSArray* fields, NSDictionary*, NSString* id) {
                Handed h;
                if (fields)
                    for (NSObject* f : *fields)
                        h.fields.push_back(text(f));
                if (id) h.deletedId = text(id);
                handed_.push_back(h);
            });
    }

    // A copy of the local record as another user's program would send it.
    static Ref<NSMutableDictionary> incoming(NSDictionary* local, const Values& changes) {
        // Copies every entry, the record id among them, so the result still addresses the local
        // record. The changes go in last and replace copied values with the same key.
        Ref<NSMutableDictionary> r = NSMutableDictionary::dictionary();
        local->forEach([&](NSObject* k, NSObject* v) { r->setObject_forKey(v, k); });
        for (auto& [k, v] : changes)
            r->setObject_forKey(S(v), S(k));
        return r;
    }

    static Ref<NSMutableArray> names(std::initializer_list<const char*> list) {
        Ref<NSMutableArray> a = NSMutableArray::array();
        for (const char* n : list)
            a->addObject(S(n));
        return a;
    }

    // Gives "*" for an unseen record and an empty text for a seen one.
    std::string mark(Q3Sheet* s, int row) {
        return text(s->matrix()->cellValue_row(S("_seen_"), row));
    }

    // Declared before the workspace and therefore destroyed after it, so the directory outlasts
    // whatever the workspace does while closing.
    Workdir dir_;
    Ref<Q3Workspace> ws_;
    Q3Sheet* contacts_ = nullptr;
    Q3Sheet* message_ = nullptr;
    Q3Sheet* inbox_ = nullptr;
    std::vector<Handed> handed_;
};

} // namespace

// The field list and the record disagree on purpose: the list names status and name, the record
// carries status and city. A value is applied where both agree, so status alone may change.
TEST_F(IncomingTest, SetAppliesOnlyTheNamedFields) {
    Q3Matrix* m = contacts_->matrix();
    Ref<NSString> id = addRecord(m, {{"name", "Eva"}, {"city", "Brno"}, {"status", "new"}});
    m->beginTransaction();
    // Writes the value already there, with false so that it still counts as changed. Otherwise the
    // commit would set no modifier and there would be nothing to compare with below.
    m->setValue_inRow_column_onlyChangedFields(S("Eva"), 0, S("name"), false);
    EXPECT_TRUE(m->commitTransaction().ok()); // stamps the local modifier
    handed_.clear();
    // Marks the record as seen first, so the "*" expected later must come from the incoming
    // change.
    m->markAsSeen_rowIndex(true, 0);
    Ref<NSObject> localModifier(m->valueInRow_column(0, S("__modifier")));

    Ref<NSMutableDictionary> change =
        incoming(m->objectInRow(0),
                 {{"status", "done"}, {"city", "Praha"}, {"__modifier", "Bob Stone/Sales/Acme"}});
    change->removeObjectForKey(S("name"));
    EXPECT_TRUE(
        contacts_->updateFields_ofObject_remote(names({"status", "name"}), change, true).ok());

    EXPECT_EQ(text(m->valueInRow_column(0, S("status"))), "done");
    EXPECT_EQ(text(m->valueInRow_column(0, S("city"))), "Brno") << "not named by the delta";
    EXPECT_EQ(text(m->valueInRow_column(0, S("name"))), "Eva") << "named but without a value";
    EXPECT_TRUE(localModifier->isEqual(m->valueInRow_column(0, S("__modifier"))));
    // Compares addresses, not contents: values are taken over into the existing dictionary, and
    // the incoming one does not replace it.
    EXPECT_NE(m->objectInRow(0), change.get()) << "the local copy stays the local record";
    EXPECT_TRUE(handed_.empty()) << "nothing is sent back";
    EXPECT_EQ(mark(contacts_, 0), "*") << "a change from someone else is unseen again";
    EXPECT_FALSE(contacts_->ignoreRowSelection());

    // Reopening reads from the files, which shows that the status and the unseen mark were stored
    // as well as shown.
    open();
    Q3Matrix* reopened = contacts_->matrix();
    EXPECT_EQ(text(reopened->objectWithRecordId(id)->objectForStringKey("status")), "done");
    EXPECT_EQ(mark(contacts_, 0), "*");
}

TEST_F(IncomingTest, SetOfAnUnknownRecordAppendsItWithItsStamps) {
    Q3Matrix* m = contacts_->matrix();
    addRecord(m, {{"name", "Eva"}});
    // Has creator and modifier but no creation date, so the test can tell stamps that are kept
    // from stamps that are filled in.
    Ref<NSMutableDictionary> foreign = NSMutableDictionary::dictionary();
    foreign->setObject_forKey(S("remote-7"), NSSTR("__recordId"));
    foreign->setObject_forKey(S("Zoe"), S("name"));
    foreign->setObject_forKey(S("Bob Stone/Sales/Acme"), S("__creator"));
    foreign->setObject_forKey(S("Bob Stone/Sales/Acme"), S("__modifier"));
    contacts_->updateFields_ofObject(names({"name"}), foreign);
    ASSERT_EQ(m->numberOfRows(), 2);
    // For an unknown id the matrix takes in the very dictionary it was given. A caller that
    // changes it afterwards changes the sheet's record.
    EXPECT_EQ(m->objectInRow(1), foreign.get());
    EXPECT_EQ(text(m->valueInRow_column(1, S("__creator"))), "Bob Stone/Sales/Acme");
    EXPECT_EQ(text(m->valueInRow_column(1, S("__modifier"))), "Bob Stone/Sales/Acme");
    EXPECT_TRUE(m->valueInRow_column(1, S("__created"))) << "missing creation stamps are added";
    EXPECT_EQ(mark(contacts_, 1), "*");

    // Even a delta naming no field with a value stores the new record.
    Ref<NSMutableDictionary> bare = NSMutableDictionary::dictionary();
    bare->setObject_forKey(S("remote-8"), NSSTR("__recordId"));
    contacts_->updateFields_ofObject(names({"city"}), bare);
    EXPECT_TRUE(handed_.empty());

    open();
    Q3Matrix* reopened = contacts_->matrix();
    EXPECT_EQ(reopened->numberOfRows(), 3);
    ASSERT_NE(reopened->objectWithRecordId(S("remote-7")), nullptr);
    EXPECT_EQ(text(reopened->objectWithRecordId(S("remote-7"))->objectForStringKey("__creator")),
              "Bob Stone/Sales/Acme");
    EXPECT_NE(reopened->objectWithRecordId(S("remote-8")), nullptr);
}

TEST_F(IncomingTest, DeleteRemovesTheRecordOrNothing) {
    Q3Matrix* m = contacts_->matrix();
    Ref<NSString> eva = addRecord(m, {{"name", "Eva"}});
    addRecord(m, {{"name", "Jan"}});
    // Deleting an unknown id reports success, so a deletion for a record that is already gone is
    // no error.
    EXPECT_TRUE(contacts_->updateDeletionOfObjectWithId(S("no-such-record")).ok());
    EXPECT_EQ(m->numberOfRows(), 2);
    EXPECT_TRUE(contacts_->updateDeletionOfObjectWithId(eva).ok());
    EXPECT_EQ(column(m, "name"), (std::vector<std::string>{"Jan"}));
    EXPECT_TRUE(handed_.empty());
    open();
    EXPECT_EQ(column(contacts_->matrix(), "name"), (std::vector<std::string>{"Jan"}));
}

// Plays both ends in one workspace: first the writer's save, then a message addressed to the local
// user. For the incoming one the order is didReceiveDelta, the update, didProcessDelta, and later
// the selection.
TEST_F(IncomingTest, MessageStatusMovesThroughSentDeliveredRead) {
    // Anna's unique id is "u-anna" (the key's "UniqueID").
    Q3Matrix* m = message_->matrix();
    ASSERT_EQ(inbox_->matrix()->allObjectsSorted(), m->allObjectsSorted());
    EXPECT_EQ(text(inbox_->primarySourceName()), "message");

    // The writer's save: "sent", counted as changed even when it already was.
    addRecord(m, {{"whom", "u-bob"}, {"message", "hi"}, {"status", "sent"}});
    m->beginTransaction();
    // Runs inside the open transaction, since the status it writes has to leave with that commit.
    // The row travels as an NSNumber.
    message_->willStoreRow(NSNumber::numberWithInt(0));
    EXPECT_TRUE(m->commitTransaction().ok());
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].fields, (std::vector<std::string>{"status"}));

    // Arriving at the addressee: delivered before it is applied, then a
    // receipt with the status and "dummy" goes back.
    handed_.clear();
    Ref<NSMutableDictionary> toAnna = NSMutableDictionary::dictionary();
    toAnna->setObject_forKey(S("msg-1"), NSSTR("__recordId"));
    toAnna->setObject_forKey(S("u-anna"), S("whom"));
    toAnna->setObject_forKey(S("hello"), S("message"));
    toAnna->setObject_forKey(S("sent"), S("status"));
    // Changes the incoming dictionary itself, so the update that follows stores "delivered" and
    // "sent" does not reach the sheet.
    inbox_->didReceiveDelta(toAnna);
    EXPECT_EQ(text(toAnna->objectForStringKey("status")), "delivered");
    EXPECT_TRUE(
        inbox_->updateFields_ofObject_remote(names({"whom", "message", "status"}), toAnna, true)
            .ok());
    // Comes after the update because the receipt is written to the stored record. This is a local
    // change, so unlike the update it is handed on.
    inbox_->didProcessDelta(toAnna);
    int row = m->rowForRecordId(S("msg-1"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(text(m->valueInRow_column(row, S("status"))), "delivered");
    EXPECT_EQ(text(m->valueInRow_column(row, S("dummy"))), "delivery");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].fields, (std::vector<std::string>{"status", "dummy"}));

    // Selecting it reads it; selecting again changes nothing more.
    handed_.clear();
    // The message came in through inbox and is selected through message, which works because both
    // share the record and its row.
    message_->didSelectRow(NSNumber::numberWithInt(row));
    EXPECT_EQ(text(m->valueInRow_column(row, S("status"))), "read");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].fields, (std::vector<std::string>{"status"}));
    handed_.clear();
    message_->didSelectRow(NSNumber::numberWithInt(row));
    EXPECT_TRUE(handed_.empty());
}

TEST_F(IncomingTest, MessageHooksLeaveOthersAlone) {
    // Only the addressee changes a status, only on message sheets, only from
    // the state before.
    std::vector<std::tuple<const char*, Q3Sheet*, const char*, const char*>> cases = {
        {"addressed to someone else", message_, "u-bob", "sent"},
        {"already read", message_, "u-anna", "read"},
        {"not a message sheet", contacts_, "u-anna", "sent"},
    };
    for (auto& [what, sheet, whom, status] : cases) {
        handed_.clear();
        Ref<NSMutableDictionary> r = NSMutableDictionary::dictionary();
        // Builds an id without blanks from the description: "already read" becomes
        // "m-already_read". That keeps the ids distinct between the cases.
        std::string id = std::string("m-") + what;
        for (char& c : id)
            if (c == ' ') c = '_';
        r->setObject_forKey(S(id), NSSTR("__recordId"));
        r->setObject_forKey(S(whom), S("whom"));
        r->setObject_forKey(S(status), S("status"));
        // Every case passes through all three hooks, with the status checked once before the
        // update and once after the selection.
        sheet->didReceiveDelta(r);
        EXPECT_EQ(text(r->objectForStringKey("status")), status) << what;
        sheet->updateFields_ofObject(names({"whom", "status"}), r);
        sheet->didProcessDelta(r);
        int row = sheet->matrix()->rowForRecordId(S(id));
        sheet->didSelectRow(NSNumber::numberWithInt(row));
        EXPECT_EQ(text(sheet->matrix()->valueInRow_column(row, S("status"))), status) << what;
        EXPECT_TRUE(handed_.empty()) << what;
    }
    // A message still "sent" is not marked read by selecting it.
    Q3Matrix* m = message_->matrix();
    // Added locally, so didReceiveDelta did not run and the status stays at "sent". Selecting
    // takes a message to "read" from "delivered", not from here.
    addRecord(m, {{"whom", "u-anna"}, {"status", "sent"}});
    message_->didSelectRow(NSNumber::numberWithInt(m->numberOfRows() - 1));
    EXPECT_EQ(text(m->valueInRow_column(m->numberOfRows() - 1, S("status"))), "sent");
}

// Goes in at the workspace instead of calling the sheet step by step. The status "delivered" at
// the end shows that the receiving hook ran on this path too.
TEST_F(IncomingTest, WorkspaceAppliesAnIncomingMessage) {
    Ref<NSMutableDictionary> record = NSMutableDictionary::dictionary();
    record->setObject_forKey(S("msg-9"), NSSTR("__recordId"));
    record->setObject_forKey(S("u-anna"), S("whom"));
    record->setObject_forKey(S("sent"), S("status"));
    Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
    // The contents name the action, the sheet, the changed fields and the record; the sheet is
    // looked up by this name.
    contents->setObject_forKey(S("set"), S("action"));
    contents->setObject_forKey(S("message"), S("sheet"));
    contents->setObject_forKey(names({"whom", "status"}), S("fields"));
    contents->setObject_forKey(record, S("object"));
    EXPECT_TRUE(ws_->processDeltaContents(contents));
    Q3Matrix* m = message_->matrix();
    int row = m->rowForRecordId(S("msg-9"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(text(m->valueInRow_column(row, S("status"))), "delivered");
    EXPECT_EQ(mark(message_, row), "*");
}
