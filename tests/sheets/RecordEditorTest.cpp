/*
 * Saves and removes records through Q3RecordEditor and reads the stored fields back from the
 * workspace. Each test opens the workspace and stores a record for user-jan naming a group before
 * its first save. The save helper works on the workspace that open() leaves in the fixture, so
 * open() has to run first. A refusal comes back as a null id with an error text, a success as the
 * id of the saved record, which later steps use to look the record up.
 */
#include "tests/workspace/WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableSet.h"

#include "sheets/Q3RecordEditor.h"
#include <fstream>
#include <iterator>

using namespace wstest;

namespace {

class RecordEditorTest : public WorkspaceFixture {
protected:
    // A null id asks for a new record, any other id changes that record. The result is null when
    // the editor refuses.
    Ref<NSString> save(const char* sheet, const char* id,
                       std::initializer_list<std::pair<const char*, const char*>> fields,
                       std::string* why = nullptr) {
        Ref<NSString> error;
        // The temporary string made from the id lives until the whole expression ends, so its raw
        // pointer stays valid during the call to save.
        Ref<NSString> saved = Q3RecordEditor::editorWithSheet(workspace_->sheetNamed(sheet))
                                  ->save(id ? S(id).get() : nullptr, record(fields), &error);
        // Written on success too, so a string reused from an earlier refusal is cleared to "".
        if (why) *why = error ? error->stdString() : "";
        return saved;
    }
};

TEST_F(RecordEditorTest, NewRecordStartsFromTheDefaultsAndIsSeen) {
    Q3Workspace* ws = open();
    putRecord(ws, "user", "user-jan", {{"groups", "group-all"}});
    Ref<NSMutableDictionary> fresh =
        Q3RecordEditor::editorWithSheet(ws->sheetNamed("contacts"))->newRecordValues();
    EXPECT_EQ(text(fresh->objectForStringKey("status")), "open");
    EXPECT_EQ(text(fresh->objectForStringKey("name")), "");
    EXPECT_EQ(fresh->objectForStringKey("born"), nullptr) << "no date without a default";
    EXPECT_EQ(fresh->objectForStringKey("secret"), nullptr) << "hidden fields have no control";

    Ref<NSString> id = save("contacts", nullptr, {{"name", "Anna"}});
    ASSERT_TRUE(id);
    // The save gave only a name, so "open" has to come from the defaults being filled in during
    // the save itself.
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "status"), "open");
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "__modifier"), qelfixture::kUserId);
    EXPECT_TRUE(ws->setForSeenForKey(S("contacts"))->member(id));
}

TEST_F(RecordEditorTest, ValidationUsesTheFormsMessage) {
    open();
    putRecord(workspace_, "user", "user-jan", {{"groups", "group-all"}});
    std::string why;
    // Three blanks count as empty, so the rule looks for text other than white space.
    EXPECT_FALSE(save("contacts", nullptr, {{"name", "   "}}, &why));
    EXPECT_EQ(why, "Field 'Full name' must not be empty.");
    // A refused save must leave no half-made row behind.
    EXPECT_EQ(workspace_->sheetNamed("contacts")->matrix()->numberOfRows(), 0);
}

TEST_F(RecordEditorTest, SavingAMessageMarksItSent) {
    Q3Workspace* ws = open();
    putRecord(ws, "user", "user-jan", {{"groups", "group-all"}});
    // Starts as "read", so the "sent" found at the end can only come from the save, which passes
    // no status.
    putRecord(ws, "message", "m1", {{"whom", "user-jan"}, {"status", "read"}});
    ASSERT_TRUE(save("message", nullptr, {{"whom", "user-jan"}, {"message", "hello"}}));
    // An existing message saved again by anyone goes back to sent.
    putRecord(ws, "user", "user-jan", {{"groups", "group-admins"}});
    ASSERT_TRUE(save("message", "m1", {{"message", "again"}}));
    EXPECT_EQ(fieldOf(ws, "message", "m1", "status"), "sent");
}

TEST_F(RecordEditorTest, OwnRecordsOnlyWithTheOwnRights) {
    Q3Workspace* ws = open();
    putRecord(ws, "user", "user-jan", {{"groups", "group-all"}});
    // The creator is set to someone else, which is what separates this record from the one saved
    // next.
    putRecord(ws, "contacts", "theirs", {{"name", "Other"}, {"__creator", "Eva Kral/Ops/Acme"}});
    Ref<NSString> mine = save("contacts", nullptr, {{"name", "Mine"}});
    ASSERT_TRUE(mine);
    std::string why;
    EXPECT_TRUE(save("contacts", mine->UTF8String(), {{"status", "busy"}}));
    EXPECT_FALSE(save("contacts", "theirs", {{"status", "busy"}}, &why));
    EXPECT_EQ(why, "you may not change record 'theirs' of sheet 'contacts'");
    Ref<NSString> error;
    Ref<Q3RecordEditor> editor = Q3RecordEditor::editorWithSheet(ws->sheetNamed("contacts"));
    EXPECT_FALSE(editor->remove(S("theirs"), &error));
    EXPECT_TRUE(editor->remove(mine, &error));
    // -1 means that no row holds the id, so the removal reached the matrix.
    EXPECT_EQ(ws->sheetNamed("contacts")->matrix()->rowForRecordId(mine), -1);
}

} // namespace

namespace {

// A change writes only the fields given: a date the record lacks stays
// absent, an empty date removes one, and what another user stored in the
// other fields stays.
TEST_F(RecordEditorTest, AChangeWritesOnlyTheFieldsGiven) {
    Q3Workspace* ws = open();
    putRecord(ws, "user", "user-jan", {{"groups", "group-all"}});
    Ref<NSString> id = save("contacts", nullptr, {{"name", "Anna"}, {"meeting", "2009-01-02"}});
    ASSERT_TRUE(id);
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "born"), "<none>");
    // Stored past the editor, as a change made by another user would be. The next save does not
    // mention remark and so must not touch it.
    putRecord(ws, "contacts", id->stdString(), {{"remark", "from elsewhere"}});
    ASSERT_TRUE(save("contacts", id->UTF8String(), {{"status", "busy"}, {"meeting", ""}}));
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "status"), "busy");
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "remark"), "from elsewhere");
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "born"), "<none>");
    EXPECT_EQ(fieldOf(ws, "contacts", id->stdString(), "meeting"), "<none>");
}

// A field nobody can fill (hidden) passes its "notempty" rule when it is an
// enum or a reference; a hidden text field still counts as empty.
TEST_F(RecordEditorTest, HiddenChoicesPassNotEmpty) {
    std::ifstream fixture(qelfixture::fixtureDir() / "conf" / "cro.qel");
    // This local hides the text() helper for the rest of the test.
    std::string text((std::istreambuf_iterator<char>(fixture)), {});
    // The cut at the last ')' opens the outer list again, two sheets are appended, and the final
    // ')' of the new text closes it. This has to happen before open(), which reads the
    // configuration.
    install().writeConfiguration(
        text.substr(0, text.rfind(')')) +
        " ((name tasks) (field title as string) (restrict deposit (clerk))\n"
        "  (hiddenfield stage as enum (todo done)) (validate stage notempty)\n"
        "  (hiddenfield lead as reference user (lastName)) (validate lead notempty))\n"
        " ((name notes) (field title as string) (restrict deposit (clerk))\n"
        "  (hiddenfield code as string) (validate code notempty)))\n");
    putRecord(open(), "user", "user-jan", {{"groups", "group-all"}});
    std::string why;
    EXPECT_TRUE(save("tasks", nullptr, {{"title", "Plan"}}, &why)) << why;
    EXPECT_FALSE(save("notes", nullptr, {{"title", "Plan"}}, &why));
    // The field has no label, so the message shows its name with a capital: code becomes Code.
    EXPECT_EQ(why, "Field 'Code' must not be empty.");
}

} // namespace
