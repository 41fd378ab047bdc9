// The sheet form: controls per field kind at their places, rights on the
// controls and buttons, loading a selected record, and the record commands
// New, Save, Remove, custom actions and the column sort, also while changes
// from other users arrive.
#include "tests/client/ClientTestSupport.h"

#include "foundation/NSConstantString.h"
#include "foundation/NSMutableIndexSet.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3TableDataSource.h"
#include "ui/NSButton.h"
#include "ui/NSDatePicker.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSScrollView.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSTextView.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// Makes a string object from a C string, also one known only at run time. The returned Ref lives
// to the end of the full expression, long enough for an argument to a call.
Ref<NSString> T(const char* text) {
    return NSString::stringWithUTF8String(text);
}

// A sheet added to the configuration by the layout, scrolling and unknown action tests. Its three
// fields cover a one-line, a multi-line and an enum control, and its three actions give three
// buttons after New, Save and Remove. Changing the fields or their order moves the offsets
// expected below.
const char* kThings = "\n ((name things labelled (Things))\n"
                      "  (field name as string)\n"
                      "  (field note as multiline)\n"
                      "  (field kind as enum (big small))\n"
                      "  (restrict read (clerk))\n"
                      "  (action (One) Q3NoSuchAction perform)\n"
                      "  (actionright (One) read)\n"
                      "  (action (Two) Q3NoSuchAction perform)\n"
                      "  (action (Three) Q3NoSuchAction perform))\n";

// Finds a column by identifier, not by position, as the two mark columns stand before the fields.
// Columns without a string identifier are passed over, and no match gives null.
NSTableColumn* columnNamed(NSTableView* table, const char* identifier) {
    for (NSObject* item : *table->tableColumns()) {
        auto* column = as<NSTableColumn>(item);
        auto* id = column ? as<NSString>(column->identifier()) : nullptr;
        if (id && std::string(id->UTF8String()) == identifier) return column;
    }
    return nullptr;
}

// Lists the identifiers in the table's column order, so a comparison checks order and number too.
// Unlike columnNamed it does not test the casts: a column without a string identifier would crash
// here.
std::vector<std::string> columnIds(NSTableView* table) {
    std::vector<std::string> ids;
    for (NSObject* item : *table->tableColumns())
        ids.push_back(as<NSString>(as<NSTableColumn>(item)->identifier())->UTF8String());
    return ids;
}

} // namespace

// Helpers around the contacts sheet. contacts() has to run first, since the others look up the
// sheet, its table and its form. Records are named by id throughout, because sorting, insertions
// and deletions change row numbers.
class SheetFormTest : public ClientTest {
protected:
    // The client prepared for the fixture's clerk, the contacts form built
    // into its own window.
    Q3SheetForm* contacts(const std::string& userId = qelfixture::kUserId) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one. A failure here is reported, but the test goes on.
        EXPECT_EQ(prepareClient(userId), -1);
        return formInOwnWindow("contacts");
    }
    // Turns the id into the row it has now, selects that row and checks that the form followed.
    // The ASSERTs leave only this helper when they fail; the calling test continues.
    void select(const std::string& recordId) {
        int row = tableRowOf("contacts", recordId);
        ASSERT_GE(row, 0);
        selectTableRow("contacts", row);
        ASSERT_TRUE(form("contacts")->shownRecordId());
        ASSERT_EQ(std::string(form("contacts")->shownRecordId()->UTF8String()), recordId);
    }
    // Reads the id from the matrix, not from the form, so it can confirm what was really stored.
    // It gives an empty string when no record or more than one has the name; callers check for
    // that before using the id.
    std::string idOfRecordNamed(const char* name) {
        Ref<NSMutableArray> found =
            sheet("contacts")->matrix()->objectsWithValue_inColumn(T(name), NSSTR("name"));
        if (found->count() != 1) return "";
        auto* record = as<NSDictionary>(found->objectAtIndex(0));
        return as<NSString>(record->objectForKey(NSSTR("__recordId")))->UTF8String();
    }
    // A partial record as another user's change would bring it: just the id and the name. The
    // callers pass a field list naming only "name" along with it.
    Ref<NSMutableDictionary> incoming(const std::string& id, const char* name) {
        return qelfixture::record({{"__recordId", id.c_str()}, {"name", name}});
    }
};

TEST_F(SheetFormTest, ControlsOfNameNoteKindSitAtTheirOffsets) {
    installation->writeConfiguration(configurationWith(kThings));
    ASSERT_EQ(prepareClient(), -1);
    Q3SheetForm* things = formInOwnWindow("things");
    ASSERT_TRUE(things->isBuilt());
    // Places are measured down from the top edge of the content, so each expected y is h minus an
    // offset. Fixing h at 645 first makes a wrong window size show up as such and not as a row of
    // shifted controls.
    float h = things->window()->contentView()->bounds().size.height;
    EXPECT_EQ(h, 645);
    // Holds what differs from field to field; the left edges and the width are the same for all
    // and are checked in the loop.
    struct Place {
        const char* field;
        float labelY, controlY, controlHeight;
    };
    // With h = 645 the name row lies at 590. The note label is at 565 and its control at 465 with
    // height 120, so the control reaches up to 585, 20 above the label's origin, just as a
    // one-line control does. The kind row repeats this: label at 440, control from 340 to 460.
    const Place places[] = {
        {"name", h - 55, h - 55, 20},          {"note", h - 80, h - 100 - 80, 120},
        {"kind", h - 205, h - 100 - 205, 120}, {"__creator", h - 230, h - 230, 20},
        {"__created", h - 250, h - 250, 20},   {"__modifier", h - 270, h - 270, 20},
        {"__modified", h - 290, h - 290, 20},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.field);
        NSRect label = things->labelForField(T(p.field))->bounds();
        EXPECT_EQ(label.origin.x, 10);
        EXPECT_EQ(label.origin.y, p.labelY);
        NSRect control = things->controlForField(T(p.field))->bounds();
        EXPECT_EQ(control.origin.x, 120);
        EXPECT_EQ(control.origin.y, p.controlY);
        EXPECT_EQ(control.size.width, 200);
        EXPECT_EQ(control.size.height, p.controlHeight);
    }
    // New, Save, Remove, then one button per action (the conflict rows'
    // buttons stay hidden while the record has none).
    std::vector<float> xs;
    for (NSObject* item : *sheet("things")->guiObjects())
        if (auto* button = as<NSButton>(item); button && !button->isHidden()) {
            EXPECT_EQ(button->bounds().origin.y, h - 30);
            xs.push_back(button->bounds().origin.x);
        }
    // Buttons stand 105 apart within a group, and the first action follows Remove after 110 (220
    // to 330). Comparing the whole vector also checks the number of visible buttons and their
    // order in guiObjects.
    EXPECT_EQ(xs, (std::vector<float>{10, 115, 220, 330, 435, 540}));
}

// Below the size the form needs, its fields scroll instead of being cut
// off, down to the last stamp; at the default size nothing scrolls.
TEST_F(SheetFormTest, FieldsScrollWhenTheWindowIsSmallerThanTheForm) {
    // The configuration has to be written before prepareClient, so that the client is prepared
    // with the sheet whose form is asked for below.
    installation->writeConfiguration(configurationWith(kThings));
    ASSERT_EQ(prepareClient(), -1);
    Q3SheetForm* things = formInOwnWindow("things");
    ASSERT_TRUE(things->fieldsView());
    QScrollArea* area = things->fieldsView()->scrollArea();
    ASSERT_TRUE(area);
    QWidget* top = things->window()->hWnd();
    ASSERT_TRUE(top);
    top->show();
    QWidget* last = things->controlForField(T("__modified"))->currentHWnd();
    ASSERT_TRUE(last);
    // The last field must be a child of the scrolled widget, or it would stay put while the others
    // move. mapTo below also needs the viewport to be an ancestor of the field.
    EXPECT_EQ(last->parentWidget(), area->widget());

    QApplication::processEvents();
    // A scroll bar maximum of 0 means there is no distance to scroll, so the whole form fits at
    // the default size.
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);

    // A height of 240 is far below the 645 the content has by default. The scroll area must shrink
    // with the window; if it kept its size, the window would cut it off and the scroll bar would
    // have no range.
    top->resize(500, 240);
    QApplication::processEvents();
    EXPECT_LT(area->geometry().bottom(), top->height());
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
    QPoint inViewport = last->mapTo(area->viewport(), QPoint(0, 0));
    // Before scrolling, the field's bottom edge lies below the viewport. This shows that the later
    // check passes because of the scrolling and not because the field was in view all along.
    EXPECT_GT(inViewport.y() + last->height(), area->viewport()->height());

    area->ensureWidgetVisible(last);
    QApplication::processEvents();
    EXPECT_GT(area->verticalScrollBar()->value(), 0);
    inViewport = last->mapTo(area->viewport(), QPoint(0, 0));
    EXPECT_GE(inViewport.y(), 0);
    EXPECT_LE(inViewport.y() + last->height(), area->viewport()->height());
    top->hide();
}

TEST_F(SheetFormTest, EveryKindGetsItsControlAndOnlyShownFieldsAColumn) {
    Q3SheetForm* f = contacts();
    EXPECT_TRUE(as<NSTextField>(f->controlForField(T("name"))));
    EXPECT_TRUE(as<NSTextView>(f->controlForField(T("notes"))));
    auto* born = as<NSDatePicker>(f->controlForField(T("born")));
    auto* meeting = as<NSDatePicker>(f->controlForField(T("meeting")));
    ASSERT_TRUE(born && meeting);
    // Both fields use the same control class; dateOnly is what tells a day such as born from a
    // point in time such as meeting.
    EXPECT_TRUE(born->dateOnly());
    EXPECT_FALSE(meeting->dateOnly());
    auto* status = as<NSPopUpButton>(f->controlForField(T("status")));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->numberOfItems(), 3u);
    EXPECT_TRUE(as<NSPopUpButton>(f->controlForField(T("owner"))));
    EXPECT_TRUE(as<NSTableView>(f->controlForField(T("team"))));
    EXPECT_TRUE(as<NSTextField>(f->controlForField(T("remark"))));
    // A field the user gets no control for gives null. "secret" is missing from the columns below
    // as well, while "remark" has a control but no column, so the two are decided separately.
    EXPECT_EQ(f->controlForField(T("secret")), nullptr);
    EXPECT_EQ(columnIds(sheet("contacts")->tableView()),
              (std::vector<std::string>{"_seen_", "_conflict_", "name", "notes", "born", "meeting",
                                        "status", "owner", "team", "__created", "__creator"}));
    // The clerk may not change notes: its tooltip says who may.
    EXPECT_EQ(std::string(f->controlForField(T("notes"))->toolTip()->UTF8String()),
              "Anything worth remembering - Only the roles admin may change this field.");
    // The text controls form one ring for the Tab key, in declaration order.
    NSControl* name = f->controlForField(T("name"));
    // The ring links name, notes and remark and then closes back to name. The date, pop-up and
    // list controls declared between them are left out, but notes stays in although the clerk may
    // not edit it.
    EXPECT_EQ(name->nextResponder(), f->controlForField(T("notes")));
    EXPECT_EQ(f->controlForField(T("notes"))->nextResponder(), f->controlForField(T("remark")));
    EXPECT_EQ(f->controlForField(T("remark"))->nextResponder(), name);
}

TEST_F(SheetFormTest, FieldWithAccessRolesIsDisabledForOthers) {
    struct Case {
        const char* user;
        bool notesEnabled;
    };
    // Each user starts from a fresh installation, so nothing the first client left behind can
    // decide the second case.
    for (Case c : {Case{qelfixture::kUserId, false}, Case{qelfixture::kDemoUserId, true}}) {
        SCOPED_TRACE(c.user);
        freshInstallation();
        Q3SheetForm* f = contacts(c.user);
        EXPECT_EQ(f->controlForField(T("notes"))->isEnabled(), c.notesEnabled);
        // A disabled field says which role may change it.
        EXPECT_EQ(f->controlForField(T("notes"))->toolTip()->stdString(),
                  c.notesEnabled
                      ? "Anything worth remembering"
                      : "Anything worth remembering - Only the roles admin may change this field.");
        // The name field stays enabled for both users: the restriction belongs to the one field,
        // not to the form.
        EXPECT_TRUE(f->controlForField(T("name"))->isEnabled());
    }
}

TEST_F(SheetFormTest, NewSaveRemoveWithValidationAndCancel) {
    Q3SheetForm* f = contacts();
    Q3Matrix* matrix = sheet("contacts")->matrix();
    int before = matrix->numberOfRows();
    // Save waits for New; a depositor may press New.
    EXPECT_TRUE(f->newButton()->isEnabled());
    EXPECT_FALSE(f->saveButton()->isEnabled());
    EXPECT_FALSE(f->removeButton()->isEnabled());

    // New fills the controls with defaults but adds no row yet. The status pop-up already stands
    // on "open", which the test never picks and later finds in the stored record.
    f->newAction();
    EXPECT_TRUE(f->saveButton()->isEnabled());
    EXPECT_EQ(std::string(as<NSPopUpButton>(f->controlForField(T("status")))
                              ->titleOfSelectedItem()
                              ->UTF8String()),
              "open");
    // Blanks alone count as empty for a required field. The failed save has to raise exactly one
    // alert, add no row and leave the three blanks in the control.
    setText("contacts", "name", "   ");
    EXPECT_FALSE(f->save());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Validation error: Field 'Full name' must not be empty.");
    EXPECT_EQ(matrix->numberOfRows(), before);
    EXPECT_EQ(textOf("contacts", "name"), "   "); // the form keeps what was typed

    setText("contacts", "name", "Alice Smith");
    setText("contacts", "remark", "met at the fair");
    ASSERT_TRUE(f->save());
    ASSERT_EQ(matrix->numberOfRows(), before + 1);
    // The id is looked up in the matrix by name and then compared with the id the form shows, so
    // form and store must agree on the new record.
    std::string id = idOfRecordNamed("Alice Smith");
    ASSERT_FALSE(id.empty());
    // The record saved stays shown and selected.
    ASSERT_TRUE(f->shownRecordId());
    EXPECT_EQ(f->shownRecordId()->stdString(), id);
    EXPECT_EQ(textOf("contacts", "name"), "Alice Smith");
    EXPECT_EQ(sheet("contacts")->tableView()->selectedRow(), tableRowOf("contacts", id));
    EXPECT_TRUE(f->removeButton()->isEnabled());
    EXPECT_EQ(f->lastMessage()->stdString(), "Saved.");
    EXPECT_EQ(valueOf("contacts", id, "status"), "open");
    EXPECT_EQ(valueOf("contacts", id, "remark"), "met at the fair");
    EXPECT_EQ(valueOf("contacts", id, "__creator"), qelfixture::kUserId);

    // Selecting the record again loads it from the store, so the checks that follow see saved
    // values, including the creator, which was never typed.
    select(id);
    EXPECT_EQ(textOf("contacts", "name"), "Alice Smith");
    EXPECT_EQ(textOf("contacts", "__creator"), qelfixture::kUserId);
    EXPECT_TRUE(f->removeButton()->isEnabled());
    // Answer 0 declines the question. Remove then returns false, and the row, the shown record and
    // the text in the form must all be as before.
    alertAnswer = 0;
    EXPECT_FALSE(f->remove());
    EXPECT_EQ(alerts.back(), "Removing: Are you sure?");
    EXPECT_EQ(matrix->numberOfRows(), before + 1);
    EXPECT_EQ(std::string(f->shownRecordId()->UTF8String()), id);
    EXPECT_EQ(textOf("contacts", "name"), "Alice Smith");

    alertAnswer = 1;
    EXPECT_TRUE(f->remove());
    EXPECT_EQ(matrix->numberOfRows(), before);
    // rowForRecordId gives -1 for an id the matrix does not hold. The form is left showing no
    // record, which is why the next remove returns false.
    EXPECT_EQ(matrix->rowForRecordId(T(id.c_str())), -1);
    EXPECT_EQ(f->shownRecordId(), nullptr);
    EXPECT_FALSE(f->remove()); // nothing shown: no question, nothing removed
}

TEST_F(SheetFormTest, SaveIsEnabledOnlyForOwnRecordsWithUpdateOwn) {
    Q3SheetForm* f = contacts();
    // The creator is what makes a record the user's own here: the first carries the clerk's id,
    // the second somebody else's.
    std::string own = addRecord("contacts", {{"name", "Mine"}, {"__creator", qelfixture::kUserId}});
    std::string other =
        addRecord("contacts", {{"name", "Theirs"}, {"__creator", "Someone Else/X/Y"}});
    struct Case {
        std::string id;
        bool enabled;
    };
    for (const Case& c : {Case{own, true}, Case{other, false}}) {
        SCOPED_TRACE(c.id);
        select(c.id);
        EXPECT_EQ(f->saveButton()->isEnabled(), c.enabled);
        EXPECT_EQ(f->removeButton()->isEnabled(), c.enabled);
        setText("contacts", "name", "Changed");
        // save() is called directly, past the state of the button, so the right must be checked in
        // the command too. For the foreign record it returns false and "Theirs" stays in the
        // store.
        EXPECT_EQ(f->save(), c.enabled);
    }
    EXPECT_EQ(valueOf("contacts", own, "name"), "Changed");
    EXPECT_EQ(valueOf("contacts", other, "name"), "Theirs");
}

TEST_F(SheetFormTest, SelectingARowClearsOnlyItsMark) {
    contacts();
    std::string a = addRecord("contacts", {{"name", "Anna"}});
    std::string b = addRecord("contacts", {{"name", "Bert"}});
    // Both records start marked as unseen. Without this check, the empty mark after selecting
    // would prove nothing.
    ASSERT_EQ(markOfTableRow("contacts", tableRowOf("contacts", a)), "*");
    ASSERT_EQ(markOfTableRow("contacts", tableRowOf("contacts", b)), "*");
    select(a);
    EXPECT_EQ(markOfTableRow("contacts", tableRowOf("contacts", a)), "");
    EXPECT_EQ(markOfTableRow("contacts", tableRowOf("contacts", b)), "*");
    // The mark shown in the table has to agree with the matrix's set of seen ids, where the
    // selected record must now be.
    EXPECT_TRUE(sheet("contacts")->matrix()->seenRecords()->member(T(a.c_str())));
}

TEST_F(SheetFormTest, IncomingChangesNeverLoadIntoTheFormOrMoveItsRecord) {
    Q3SheetForm* f = contacts();
    std::string carl = addRecord("contacts", {{"name", "Carl"}});
    addRecord("contacts", {{"name", "Dora"}});
    select(carl);
    // Text typed but not saved. Loading the record afresh when a change to it arrives would lose
    // this text.
    setText("contacts", "name", "Carl, being edited");

    Q3Sheet* s = sheet("contacts");
    // A change to the record shown and a new record sorted before it.
    s->updateFields_ofObject(NSArray::arrayWithObjects({NSSTR("name")}),
                             incoming(carl, "Carl remote"));
    // "Aaron" sorts before "Carl", so Carl's row can move down. The selection is therefore
    // compared with the row looked up afterwards, not with one remembered from before.
    s->updateFields_ofObject(NSArray::arrayWithObjects({NSSTR("name")}),
                             incoming("new-one", "Aaron"));
    EXPECT_EQ(textOf("contacts", "name"), "Carl, being edited");
    EXPECT_EQ(std::string(f->shownRecordId()->UTF8String()), carl);
    EXPECT_EQ(s->tableView()->selectedRow(), tableRowOf("contacts", carl));
    // A record that arrives from elsewhere is marked unseen even while another one is being
    // edited.
    EXPECT_EQ(markOfTableRow("contacts", tableRowOf("contacts", "new-one")), "*");
}

TEST_F(SheetFormTest, SaveAfterAnIncomingDeletionOrAResortActsOnTheShownRecord) {
    Q3SheetForm* f = contacts();
    std::string bob = addRecord("contacts", {{"name", "Bob"}});
    std::string carl = addRecord("contacts", {{"name", "Carl"}});
    std::string dora = addRecord("contacts", {{"name", "Dora"}});
    Q3Sheet* s = sheet("contacts");

    select(carl);
    // With rows in the order Bob, Carl, Dora, losing Bob moves Carl up one and puts Dora on Carl's
    // old row. A save that went by the remembered row would overwrite Dora, so both names are
    // checked.
    EXPECT_TRUE(s->updateDeletionOfObjectWithId(T(bob.c_str())).ok());
    setText("contacts", "name", "Carl 2");
    ASSERT_TRUE(f->save());
    EXPECT_EQ(valueOf("contacts", carl, "name"), "Carl 2");
    EXPECT_EQ(valueOf("contacts", dora, "name"), "Dora");

    select(dora);
    int before = tableRowOf("contacts", dora);
    NSTableColumn* byName = columnNamed(s->tableView(), "name");
    f->columnAction(byName);
    // If the first click on the column leaves Dora where she was, a second click sorts again. The
    // ASSERT below makes sure the row really changed, since otherwise the save would not test a
    // resort.
    if (tableRowOf("contacts", dora) == before) f->columnAction(byName);
    ASSERT_NE(tableRowOf("contacts", dora), before);
    // The selection has to follow the record to its new row; the save after it must write to Dora
    // and leave Carl's earlier change alone.
    EXPECT_EQ(s->tableView()->selectedRow(), tableRowOf("contacts", dora));
    setText("contacts", "name", "Dora 2");
    ASSERT_TRUE(f->save());
    EXPECT_EQ(valueOf("contacts", dora, "name"), "Dora 2");
    EXPECT_EQ(valueOf("contacts", carl, "name"), "Carl 2");
}

TEST_F(SheetFormTest, RemoveConfirmedWhileRowsMovedRemovesTheShownRecord) {
    Q3SheetForm* f = contacts();
    std::string first =
        addRecord("contacts", {{"name", "Aaron"}, {"__creator", qelfixture::kUserId}});
    std::string shown =
        addRecord("contacts", {{"name", "Bella"}, {"__creator", qelfixture::kUserId}});
    std::string last =
        addRecord("contacts", {{"name", "Cyril"}, {"__creator", qelfixture::kUserId}});
    select(shown);
    // While the question is open, the record above goes away elsewhere.
    whileAlertIsUp = [&] {
        EXPECT_TRUE(sheet("contacts")->updateDeletionOfObjectWithId(T(first.c_str())).ok());
    };
    // The hook runs while the question is open. Deleting Aaron moves Bella up one row and puts
    // Cyril on her old row, so a row number taken before the question would remove Cyril.
    EXPECT_TRUE(f->remove());
    Q3Matrix* matrix = sheet("contacts")->matrix();
    EXPECT_EQ(matrix->rowForRecordId(T(shown.c_str())), -1);
    EXPECT_GE(matrix->rowForRecordId(T(last.c_str())), 0);
}

TEST_F(SheetFormTest, RemoveActsOnTheRecordAskedAboutWhenAnotherRowIsChosenMeanwhile) {
    Q3SheetForm* f = contacts();
    std::string mine =
        addRecord("contacts", {{"name", "Mine"}, {"__creator", qelfixture::kUserId}});
    std::string theirs =
        addRecord("contacts", {{"name", "Theirs"}, {"__creator", "Someone Else/X/Y"}});
    select(mine);
    // The box does not block the other windows: the user picks another row.
    whileAlertIsUp = [&] { selectTableRow("contacts", tableRowOf("contacts", theirs)); };
    // The record to remove is fixed when the question is asked. Taking the shown record after the
    // answer would aim at "Theirs", which the user never agreed to remove.
    EXPECT_TRUE(f->remove());
    Q3Matrix* matrix = sheet("contacts")->matrix();
    EXPECT_EQ(matrix->rowForRecordId(T(mine.c_str())), -1);
    EXPECT_GE(matrix->rowForRecordId(T(theirs.c_str())), 0);
    // The form stays on the record chosen meanwhile.
    ASSERT_TRUE(f->shownRecordId());
    // After a removal the form normally shows nothing, but here another record was chosen in
    // between, so both form and selection must keep it.
    EXPECT_EQ(std::string(f->shownRecordId()->UTF8String()), theirs);
    EXPECT_EQ(sheet("contacts")->tableView()->selectedRow(), tableRowOf("contacts", theirs));
}

TEST_F(SheetFormTest, SaveAfterTheShownRecordWasDeletedElsewhereDoesNothing) {
    Q3SheetForm* f = contacts();
    std::string gone = addRecord("contacts", {{"name", "Gone"}});
    std::string stays = addRecord("contacts", {{"name", "Stays"}});
    // Counted after both records were added, so the expected rows - 1 stands for the incoming
    // deletion alone. Neither command below may take away another row or bring the deleted record
    // back.
    int rows = sheet("contacts")->matrix()->numberOfRows();
    select(gone);
    EXPECT_TRUE(sheet("contacts")->updateDeletionOfObjectWithId(T(gone.c_str())).ok());
    EXPECT_FALSE(f->saveButton()->isEnabled());
    EXPECT_FALSE(f->removeButton()->isEnabled());
    setText("contacts", "name", "Typed");
    // The commands are called directly although their buttons are disabled. Both must find that
    // the record is gone and return false, without falling back on the row that took its place.
    EXPECT_FALSE(f->save());
    EXPECT_FALSE(f->remove());
    EXPECT_EQ(sheet("contacts")->matrix()->numberOfRows(), rows - 1);
    EXPECT_EQ(valueOf("contacts", stays, "name"), "Stays");
}

TEST_F(SheetFormTest, ReferenceListsOfferTheReferencedSheetsShownRecordsSorted) {
    Q3SheetForm* f = contacts();
    std::string zoe = addRecord("user", {{"firstName", "Zoe"}, {"lastName", "Adams"}});
    std::string bea = addRecord("user", {{"firstName", "Bea"}, {"lastName", "Young"}});
    // New comes after the users are added so that the lists offer them. Jan Novak is already in
    // the fixture.
    f->newAction();
    auto* owner = as<NSPopUpButton>(f->controlForField(T("owner")));
    std::vector<std::string> titles;
    for (NSObject* title : *owner->itemArray())
        titles.push_back(as<NSString>(title)->UTF8String());
    // The pop-up is ordered by the full title, so Bea comes first. The team list is ordered by
    // last name instead (Adams, Novak, Young), and the same person has a different position in
    // each.
    EXPECT_EQ(titles, (std::vector<std::string>{"Bea Young", "Jan Novak", "Zoe Adams"}));

    // Owner Zoe, team of the first and third list items (Adams, Young).
    owner->selectItemWithTitle(T("Zoe Adams"));
    auto* team = as<NSTableView>(f->controlForField(T("team")));
    ASSERT_NE(team->currentHWnd(), nullptr);
    Ref<NSMutableIndexSet> picked = NSMutableIndexSet::indexSet();
    picked->addIndex(0);
    picked->addIndex(2);
    team->selectRowIndexes_byExtendingSelection(picked, false);
    setText("contacts", "name", "Referenced");
    ASSERT_TRUE(f->save());
    std::string id = idOfRecordNamed("Referenced");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(valueOf("contacts", id, "owner"), zoe);
    // Several references are stored as record ids with a space between them, in list order: row 0
    // is Zoe and row 2 is Bea. The stored value holds ids and not titles.
    EXPECT_EQ(valueOf("contacts", id, "team"), zoe + " " + bea);

    select(id);
    EXPECT_EQ(std::string(owner->titleOfSelectedItem()->UTF8String()), "Zoe Adams");
    // Loading goes the other way, from stored ids back to selected rows. Two selected rows show
    // that both parts of the value were resolved.
    EXPECT_EQ(team->selectedRowIndexes()->count(), 2u);
}

// A team member once clicked in the list must not come back chosen when the
// list is filled afresh for the next record (New, after Remove).
TEST_F(SheetFormTest, ANewRecordStartsWithNoTeamChosenAfterTheListWasClicked) {
    Q3SheetForm* f = contacts();
    addRecord("user", {{"firstName", "Zoe"}, {"lastName", "Adams"}});
    addRecord("user", {{"firstName", "Bea"}, {"lastName", "Young"}});
    f->newAction();
    auto* team = as<NSTableView>(f->controlForField(T("team")));
    ASSERT_NE(team->currentHWnd(), nullptr);
    team->setSelectedRow(0); // what a click on the first item does
    // Confirms that the click took effect; without a selected row there would be nothing that
    // could wrongly come back later.
    ASSERT_EQ(team->selectedRowIndexes()->count(), 1u);
    setText("contacts", "name", "Clicked");
    ASSERT_TRUE(f->save());
    std::string clicked = idOfRecordNamed("Clicked");
    ASSERT_FALSE(clicked.empty());

    // Shown with no team, then New, then saved: no team chosen anywhere.
    std::string plain = addRecord("contacts", {{"name", "Plain"}});
    select(plain);
    // Loading a record without a team must clear the selection left by the record before it. New
    // must then keep it clear, and the saved value is checked last because a leftover choice would
    // be stored with the new record.
    EXPECT_EQ(team->selectedRowIndexes()->count(), 0u);
    f->newAction();
    EXPECT_EQ(team->selectedRowIndexes()->count(), 0u);
    setText("contacts", "name", "Unpicked");
    ASSERT_TRUE(f->save());
    std::string unpicked = idOfRecordNamed("Unpicked");
    ASSERT_FALSE(unpicked.empty());
    EXPECT_EQ(valueOf("contacts", unpicked, "team"), "");
}

TEST_F(SheetFormTest, UnknownActionClassDoesNothing) {
    installation->writeConfiguration(configurationWith(kThings));
    ASSERT_EQ(prepareClient(), -1);
    Q3SheetForm* things = formInOwnWindow("things");
    std::string id = addRecord("things", {{"name", "one"}});
    // A record is selected first, so that the lack of a selection cannot be the reason why the
    // action does nothing.
    selectTableRow("things", tableRowOf("things", id));
    NSButton* action = nullptr;
    // The button at x 330 is the first one after New, Save and Remove, as the layout test shows,
    // and so belongs to action One. Moving the buttons means changing this number too.
    for (NSObject* item : *sheet("things")->guiObjects())
        if (auto* button = as<NSButton>(item); button && button->bounds().origin.x == 330)
            action = button;
    ASSERT_NE(action, nullptr);
    action->performAction(action);
    // The action names a class that cannot be found. Pressing its button must neither crash nor
    // touch the one record or what the form shows.
    EXPECT_EQ(sheet("things")->matrix()->numberOfRows(), 1);
    EXPECT_EQ(std::string(things->shownRecordId()->UTF8String()), id);
}

// "Generate key" writes a key that opens an installation as any user: it
// needs its right (update on the user sheet by default), and whoever lacks
// it sees why.
TEST_F(SheetFormTest, AnActionNeedsItsRightElseItsButtonIsDisabledWithWhoMayUseIt) {
    struct Case {
        const char* user;
        bool allowed;
    };
    for (Case c : {Case{qelfixture::kUserId, false}, Case{qelfixture::kDemoUserId, true}}) {
        SCOPED_TRACE(c.user);
        freshInstallation();
        ASSERT_EQ(prepareClient(c.user), -1);
        formInOwnWindow("user");
        NSButton* generate = nullptr;
        for (NSObject* item : *sheet("user")->guiObjects())
            if (auto* button = as<NSButton>(item);
                button && std::string(button->title()->UTF8String()) == "Generate key")
                generate = button;
        ASSERT_NE(generate, nullptr);
        EXPECT_EQ(generate->isEnabled(), c.allowed);
        // A button without a tooltip gives null, which is read as an empty string so that the
        // allowed case can be compared in the same way.
        std::string tip = generate->toolTip() ? generate->toolTip()->UTF8String() : "";
        EXPECT_EQ(tip, c.allowed ? ""
                                 : "Only for users with the right 'update' on Users (roles: "
                                   "admin).");
        // hWnd() is used on the next lines, so the native button has to exist first. State and
        // tooltip are checked on both the NSButton and its widget, because a user sees only the
        // latter.
        ASSERT_TRUE(waitForNative(generate));
        EXPECT_EQ(generate->hWnd()->isEnabled(), c.allowed);
        EXPECT_EQ(generate->hWnd()->toolTip().toStdString(), tip);
        // Pressed all the same (a script, a stale window): nothing opens.
        selectTableRow("user", 0);
        generate->performAction(generate);
        bool opened = false;
        for (QWidget* window : QApplication::topLevelWidgets())
            opened = opened || (window->isVisible() &&
                                window->windowTitle() == QStringLiteral("Password for user key"));
        // The window must open exactly when the right is there. The clerk's case shows that the
        // action itself is stopped, not just the button disabled.
        EXPECT_EQ(opened, c.allowed);
        // Hides the password window again. The search above counts visible windows only, so one
        // left open could be taken for a later result.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->windowTitle() == QStringLiteral("Password for user key")) window->hide();
    }
}

TEST_F(SheetFormTest, SelectingADeliveredMessageShowsItReadAtOnce) {
    ASSERT_EQ(prepareClient(), -1);
    formInOwnWindow("message");
    // The message is addressed to the logged-in user, whose id is known only after prepareClient.
    // Its status starts as "delivered", so "read" can only come from the selection.
    auto* self = as<NSString>(workspace()->userInfo()->objectForKey(NSSTR("UniqueID")));
    std::string id = addRecord(
        "message", {{"whom", self->UTF8String()}, {"message", "hi"}, {"status", "delivered"}});
    int row = tableRowOf("message", id);
    selectTableRow("message", row);
    // The stored value and the table cell are checked separately: the store could be right while
    // the table still showed the old status.
    EXPECT_EQ(valueOf("message", id, "status"), "read");
    // The status column (whom, message, status after the two marks) shows it too.
    EXPECT_EQ(std::string(sheet("message")->tableView()->cellText_row_column(row, 4)->UTF8String()),
              "read");
    EXPECT_EQ(markOfTableRow("message", row), "");
}

// With no record selected (an empty sheet, say) an action on the whole
// sheet still runs; one on a record says to select one and opens nothing.
TEST_F(SheetFormTest, ActionsOnTheWholeSheetRunWithoutASelectedRecord) {
    // The demo user is needed because the clerk's "Generate key" button is disabled, which would
    // hide the difference this test is about.
    ASSERT_EQ(prepareClient(qelfixture::kDemoUserId), -1);
    // Finds a button by its title within one sheet's controls and skips those without a title. It
    // returns null when there is none, so callers check the pointer before pressing.
    auto button = [&](const char* sheetName, const std::string& title) -> NSButton* {
        for (NSObject* item : *sheet(sheetName)->guiObjects())
            if (auto* b = as<NSButton>(item); b && b->title() && title == b->title()->UTF8String())
                return b;
        return nullptr;
    };
    auto shown = [](const char* title) {
        bool open = false;
        for (QWidget* window : QApplication::topLevelWidgets())
            open = open || (window->isVisible() && window->windowTitle() == QString(title));
        return open;
    };
    Q3SheetForm* contacts = formInOwnWindow("contacts");
    Q3SheetForm* users = formInOwnWindow("user");
    // Both tables must start without a selection, or the first action would have a record to work
    // on and the refusal would not be tested.
    ASSERT_LT(sheet("contacts")->tableView()->selectedRow(), 0);
    ASSERT_LT(sheet("user")->tableView()->selectedRow(), 0);
    ASSERT_EQ(contacts->shownRecordId(), nullptr);

    NSButton* generate = button("user", "Generate key");
    ASSERT_TRUE(generate && generate->isEnabled());
    // This action works on one record. With none selected it opens no window and leaves its reason
    // in the form's last message, although the button is enabled.
    generate->performAction(generate);
    EXPECT_FALSE(shown("Password for user key"));
    EXPECT_EQ(std::string(users->lastMessage()->UTF8String()), "Select a record first.");

    NSButton* exportButton = button("contacts", "Export");
    ASSERT_TRUE(exportButton && exportButton->isEnabled());
    // Export covers the whole sheet, so it goes straight on to ask for a file name. The window is
    // hidden afterwards so that it does not stay open into other tests.
    exportButton->performAction(exportButton);
    EXPECT_TRUE(shown("Enter the file name"));
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->windowTitle() == QStringLiteral("Enter the file name")) window->hide();
}
