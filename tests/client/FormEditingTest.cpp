// Editing a record in the form while others work on it: Save writes what the
// user changed and keeps what arrived meanwhile, asks when both changed the
// same field, says so when the store fails (keeping what was typed), shows
// records without a date as such, and lets fields nobody can fill pass
// their "notempty" rule.
#include "tests/client/ClientTestSupport.h"

#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "tests/fixtures/WriteFailure.h"
#include "ui/NSButton.h"
#include "ui/NSDatePicker.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSTextField.h"

namespace {

Ref<NSString> T(const std::string& text) {
    return NSString::stringWithStdString(text);
}

class FormEditingTest : public ClientTest {
protected:
    // The clerk's contacts form in its own window; what the sheet hands to
    // the other users is collected in handed.
    Q3SheetForm* contacts() {
        EXPECT_EQ(prepareClient(), -1);
        Q3SheetForm* f = formInOwnWindow("contacts");
        sheet("contacts")
            ->matrix()
            ->setHandOffObserver([this](NSArray* fields, NSDictionary*, NSString*) {
                std::vector<std::string> names;
                for (NSObject* field : *fields)
                    names.push_back(field->description()->stdString());
                handed.push_back(names);
            });
        return f;
    }
    std::string ownRecord(const char* name, const char* remark) {
        return addRecord("contacts",
                         {{"name", name}, {"remark", remark}, {"__creator", qelfixture::kUserId}});
    }
    void select(const std::string& id) {
        int row = tableRowOf("contacts", id);
        ASSERT_GE(row, 0);
        selectTableRow("contacts", row);
        ASSERT_TRUE(form("contacts")->shownRecordId());
    }
    // A change of one field arriving from another user.
    void arrives(const std::string& id, const char* field, const char* value) {
        Ref<NSMutableDictionary> record =
            qelfixture::record({{"__recordId", id.c_str()}, {field, value}});
        EXPECT_TRUE(
            sheet("contacts")
                ->updateFields_ofObject_remote(NSArray::arrayWithObjects({T(field)}), record, true)
                .ok());
    }
    NSDatePicker* picker(const char* field) {
        return as<NSDatePicker>(form("contacts")->controlForField(T(field)));
    }

    std::vector<std::vector<std::string>> handed;
};

} // namespace

// Another user's change of one field arrives while the form shows the
// record; the user saves another field: both changes stay, and only the
// user's field travels.
TEST_F(FormEditingTest, SaveKeepsWhatArrivedMeanwhileAndSendsOnlyTheUsersField) {
    Q3SheetForm* f = contacts();
    std::string id = ownRecord("Carl", "met at the fair");
    select(id);
    arrives(id, "remark", "changed by the admin");
    EXPECT_EQ(textOf("contacts", "remark"), "met at the fair") << "the form keeps its values";
    setText("contacts", "name", "Carl Berg");
    ASSERT_TRUE(f->save());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(valueOf("contacts", id, "name"), "Carl Berg");
    EXPECT_EQ(valueOf("contacts", id, "remark"), "changed by the admin");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], (std::vector<std::string>{"name"}));
}

// The same field changed on both sides: the form names it with the value
// that arrived; OK keeps the user's value, Cancel the arrived one.
TEST_F(FormEditingTest, SameFieldChangedOnBothSidesAsksWhichToKeep) {
    struct Case {
        int answer;
        const char* kept;
        std::vector<std::vector<std::string>> sent;
    } cases[] = {
        {1, "typed here", {{"remark"}}},
        {0, "changed by the admin", {}},
    };
    Q3SheetForm* f = contacts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        alerts.clear();
        handed.clear();
        std::string id = ownRecord("Dora", "original");
        select(id);
        arrives(id, "remark", "changed by the admin");
        setText("contacts", "remark", "typed here");
        alertAnswer = c.answer;
        ASSERT_TRUE(f->save());
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0],
                  "Changed meanwhile: Another user changed Remark (changed by the admin) "
                  "while you edited this record. OK keeps your values; Cancel takes "
                  "the values that arrived.");
        EXPECT_EQ(valueOf("contacts", id, "remark"), c.kept);
        EXPECT_EQ(handed, c.sent);
    }
}

// A store that fails: an alert names the sheet and the cause, the form keeps
// what was typed, nothing is sent, and the record is as it was.
TEST_F(FormEditingTest, FailedStoreIsShownAndTheFormKeepsItsValues) {
    Q3SheetForm* f = contacts();
    std::string id = ownRecord("Emil", "as stored");
    Q3Matrix* matrix = sheet("contacts")->matrix();
    struct Case {
        const char* what;
        bool existing;
        const char* typed;
    } cases[] = {{"a change", true, "Emil Typed"}, {"a new record", false, "New Typed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        handed.clear();
        if (c.existing)
            select(id);
        else
            f->newAction();
        setText("contacts", "name", c.typed);
        int rows = matrix->numberOfRows();
        std::string before = valueOf("contacts", id, "name");
        bool saved;
        {
            qelfixture::WriteFailure full;
            saved = f->save();
        }
        EXPECT_FALSE(saved);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].rfind("Error: sheet contacts: cannot store record ", 0), 0u)
            << alerts[0];
        EXPECT_NE(alerts[0].find("File too large"), std::string::npos) << alerts[0];
        EXPECT_EQ(textOf("contacts", "name"), c.typed);
        EXPECT_TRUE(handed.empty());
        EXPECT_EQ(matrix->numberOfRows(), rows);
        EXPECT_EQ(valueOf("contacts", id, "name"), before);
        // Saving again once the disk takes writes stores what was typed.
        ASSERT_TRUE(f->save());
        EXPECT_EQ(handed.size(), 1u);
        EXPECT_EQ(matrix->objectsWithValue_inColumn(T(c.typed), NSSTR("name"))->count(), 1u);
    }
}

// A record without a date shows an empty date control, also after one with
// a date, and saving it leaves it without; a new record starts without
// dates unless the configuration gives one.
TEST_F(FormEditingTest, ARecordWithoutADateShowsAndKeepsNone) {
    installation->writeConfiguration(
        configurationWith(" ((name visits) (field who as string) (field day as datepicker)\n"
                          "   (field at as datetimepicker) (default day today))\n"));
    Q3SheetForm* f = contacts();
    std::string dated =
        addRecord("contacts", {{"name", "Dated"}, {"__creator", qelfixture::kUserId}});
    Ref<NSDate> born = NSDate::dateWithString(T("2001-02-03 00:00:00 +0100"));
    sheet("contacts")->matrix()->objectWithRecordId(T(dated))->setObject_forKey(born, T("born"));
    std::string undated = ownRecord("Undated", "");
    select(dated);
    ASSERT_TRUE(picker("born")->dateValue());
    EXPECT_TRUE(picker("born")->dateValue()->isEqual(born));
    select(undated);
    EXPECT_EQ(picker("born")->dateValue(), nullptr);
    EXPECT_EQ(picker("meeting")->dateValue(), nullptr);
    setText("contacts", "name", "Still undated");
    ASSERT_TRUE(f->save());
    EXPECT_EQ(valueOf("contacts", undated, "born"), "");
    EXPECT_EQ(valueOf("contacts", undated, "meeting"), "");

    f->newAction();
    EXPECT_EQ(picker("born")->dateValue(), nullptr);
    EXPECT_EQ(picker("meeting")->dateValue(), nullptr);
    setText("contacts", "name", "New, no date");
    ASSERT_TRUE(f->save());
    Ref<NSMutableArray> made =
        sheet("contacts")->matrix()->objectsWithValue_inColumn(T("New, no date"), NSSTR("name"));
    ASSERT_EQ(made->count(), 1u);
    EXPECT_EQ(as<NSDictionary>(made->objectAtIndex(0))->objectForStringKey("born"), nullptr);

    Q3SheetForm* visits = formInOwnWindow("visits");
    visits->newAction();
    auto* day = as<NSDatePicker>(visits->controlForField(T("day")));
    auto* at = as<NSDatePicker>(visits->controlForField(T("at")));
    ASSERT_TRUE(day->dateValue()) << "the configured default";
    SystemTime today = NSDate::date()->systemTime();
    SystemTime shown = day->dateValue()->systemTime();
    EXPECT_EQ(std::vector<int>({shown.year, shown.month, shown.day}),
              std::vector<int>({today.year, today.month, today.day}));
    EXPECT_EQ(at->dateValue(), nullptr);
}

// A field the form does not show can never be filled: its "notempty" rule
// does not refuse every save, for an enum or a reference.
TEST_F(FormEditingTest, FieldsNobodyCanFillPassTheirNotEmptyRule) {
    installation->writeConfiguration(configurationWith(
        " ((name tasks) (field title as string)\n"
        "   (hiddenfield stage as enum (todo done)) (validate stage notempty)\n"
        "   (hiddenfield lead as reference user (lastName)) (validate lead notempty)\n"
        "   (field size as enum (s m l)) (validate size notempty)\n"
        "   (restrict deposit (clerk)))\n"));
    ASSERT_EQ(prepareClient(), -1);
    Q3SheetForm* tasks = formInOwnWindow("tasks");
    tasks->newAction();
    setText("tasks", "title", "Plan");
    EXPECT_FALSE(tasks->save()) << "a shown enum still needs its value";
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Validation error: Field 'Size' must not be empty.");
    as<NSPopUpButton>(tasks->controlForField(T("size")))->selectItemWithTitle(T("m"));
    EXPECT_TRUE(tasks->save());
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(sheet("tasks")->matrix()->numberOfRows(), 1);
}

// Both sides changed a field before they saw each other's change: the form
// lists the value that lost with its writer; "Use this value" takes it as a
// new edit, which clears the conflict and travels; "Keep mine" re-saves
// what the field shows, also counted as changed.
TEST_F(FormEditingTest, AConflictIsShownAndSettledWithOneClick) {
    struct Case {
        bool useTheirs;
        const char* kept;
    } cases[] = {{true, "from Eva"}, {false, "from Jan"}};
    Q3SheetForm* f = contacts();
    std::string eva = addRecord("user", {{"firstName", "Eva"}, {"lastName", "Dvorak"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        handed.clear();
        std::string id = ownRecord("Greta", "as it was");
        Ref<NSMutableDictionary> theirs(as<NSMutableDictionary>(
            sheet("contacts")->matrix()->objectWithRecordId(T(id))->mutableCopy().get()));
        theirs->setObject_forKey(T("from Eva"), T("remark"));
        Q3FieldVersions::stampLocalEdit(theirs, NSArray::arrayWithObjects({T("remark")}), eva);
        select(id);
        EXPECT_TRUE(f->conflictText(0)->isHidden());
        setText("contacts", "remark", "from Jan");
        ASSERT_TRUE(f->save());
        // Eva's edit arrives after Jan's, neither having seen the other.
        ASSERT_TRUE(sheet("contacts")
                        ->updateFields_ofObject_remote(NSArray::arrayWithObjects({T("remark")}),
                                                       theirs, true)
                        .ok());
        select(id);
        NSDictionary* record = sheet("contacts")->matrix()->objectWithRecordId(T(id));
        ASSERT_TRUE(Q3FieldVersions::hasConflicts(record));
        EXPECT_EQ(valueOf("contacts", id, "remark"), "from Jan") << "the later edit wins";
        ASSERT_FALSE(f->conflictText(0)->isHidden());
        std::string line = f->conflictText(0)->stringValue()->stdString();
        // The value that lost, its writer and the minute it was written.
        EXPECT_EQ(line.rfind("Remark: \"from Eva\" (Eva Dvorak, ", 0), 0u) << line;
        EXPECT_EQ(line[line.size() - 4], ':') << line;
        EXPECT_TRUE(f->conflictText(1)->isHidden());
        ASSERT_TRUE(f->useValueButton(0)->isEnabled());

        setText("contacts", "name", "Greta typed");
        handed.clear();
        NSButton* pressed = c.useTheirs ? f->useValueButton(0) : f->keepMineButton(0);
        pressed->performAction(pressed);
        EXPECT_EQ(valueOf("contacts", id, "remark"), c.kept);
        EXPECT_EQ(textOf("contacts", "remark"), c.kept);
        EXPECT_FALSE(Q3FieldVersions::hasConflicts(record));
        EXPECT_TRUE(f->conflictText(0)->isHidden());
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0], (std::vector<std::string>{"remark"}));
        EXPECT_EQ(textOf("contacts", "name"), "Greta typed") << "other typing stays";
        EXPECT_EQ(f->lastMessage()->stdString(),
                  std::string("Remark is now \"") + c.kept + "\" for everyone.");
        EXPECT_EQ(valueOf("contacts", id, "name"), "Greta");
    }
}
