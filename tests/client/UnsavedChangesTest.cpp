// Leaving a record with unsaved changes asks Save / Discard / Cancel (another
// row, New, another tab, Quit), and the keys of New, Save and Remove reach
// the form shown.
#include "tests/client/ClientTestSupport.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3MainWindows.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSTabView.h"
#include "ui/NSTableView.h"
#include "ui/NSWindow.h"

#include <QApplication>
#include <QShortcut>
#include <QTest>
#include <QWidget>

namespace {

const char* const kQuestion =
    "Unsaved changes: This record of Customer contacts has changes that are not saved. "
    "Save them?";

class UnsavedChangesTest : public ClientTest {
protected:
    Q3SheetForm* contacts() {
        EXPECT_EQ(prepareClient(), -1);
        return formInOwnWindow("contacts");
    }
    std::string ownRecord(const char* name) {
        return addRecord("contacts", {{"name", name}, {"__creator", qelfixture::kUserId}});
    }
    void select(const std::string& id) {
        int row = tableRowOf("contacts", id);
        ASSERT_GE(row, 0);
        selectTableRow("contacts", row);
    }
    std::string shown() {
        NSString* id = form("contacts")->shownRecordId();
        return id ? id->stdString() : "";
    }
};

} // namespace

// Another row chosen while the form holds typed changes: Save stores them
// and goes on, Discard drops them and goes on, Cancel stays where the user
// was, typing and selection kept.
TEST_F(UnsavedChangesTest, AnotherRowAsksWhatToDoWithTheChanges) {
    struct Case {
        int answer;
        const char* stored; // the first record's name afterwards
        bool movedOn;
    } cases[] = {{1, "Anna typed", true}, {-1, "Anna", true}, {0, "Anna", false}};
    Q3SheetForm* f = contacts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        alerts.clear();
        std::string anna = ownRecord("Anna"), bert = ownRecord("Bert");
        select(anna);
        select(bert);
        EXPECT_TRUE(alerts.empty()) << "nothing typed, nothing asked";
        select(anna);
        EXPECT_EQ(textOf("contacts", "__modifier"), "") << "no stamp, nothing shown";
        setText("contacts", "name", "Anna typed");
        alertAnswer = c.answer;
        select(bert);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0], kQuestion);
        EXPECT_EQ(valueOf("contacts", anna, "name"), c.stored);
        EXPECT_EQ(shown(), c.movedOn ? bert : anna);
        EXPECT_EQ(textOf("contacts", "name"), c.movedOn ? "Bert" : "Anna typed");
        EXPECT_EQ(sheet("contacts")->tableView()->selectedRow(),
                  tableRowOf("contacts", c.movedOn ? bert : anna));
        // Leave the form clean for the next case.
        alertAnswer = -1;
        f->newRecord();
        EXPECT_FALSE(f->hasUnsavedChanges());
    }
}

// New on a new record with typed values asks too; the question's Cancel
// keeps the typing.
TEST_F(UnsavedChangesTest, NewAsksBeforeItClearsTheForm) {
    Q3SheetForm* f = contacts();
    sheet("contacts")->newAction();
    EXPECT_TRUE(alerts.empty());
    setText("contacts", "name", "Half typed");
    alertAnswer = 0;
    f->newButton()->performAction(f->newButton());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(textOf("contacts", "name"), "Half typed");
    alertAnswer = 1;
    f->newButton()->performAction(f->newButton());
    EXPECT_EQ(textOf("contacts", "name"), "");
    EXPECT_EQ(sheet("contacts")
                  ->matrix()
                  ->objectsWithValue_inColumn(NSSTR("Half typed"), NSSTR("name"))
                  ->count(),
              1u);
}

// Another tab and Quit ask about the form shown; Cancel keeps the tab and
// the client.
TEST_F(UnsavedChangesTest, AnotherTabAndQuitAskAndCancelStays) {
    startAndLogin();
    NSTabView* tabs = windows()->tabView();
    NSMutableArray* visible = windows()->visibleSheets();
    uint32_t at = 0;
    while (at < visible->count() && as<Q3Sheet>(visible->objectAtIndex(at)) != sheet("contacts"))
        ++at;
    ASSERT_LT(at, visible->count());
    ASSERT_GT(visible->count(), 1u);
    tabs->selectTabViewItemAtIndex(at);
    ASSERT_EQ(tabs->nativeSelectedIndex(), int(at));
    Q3SheetForm* f = form("contacts");
    ASSERT_TRUE(waitForNative(f->controlForField(NSSTR("name"))));
    f->newAction();
    setText("contacts", "name", "Typed");

    alertAnswer = 0;
    uint32_t other = at == 0 ? 1 : 0;
    tabs->selectTabViewItemAtIndex(other);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], kQuestion);
    EXPECT_EQ(tabs->nativeSelectedIndex(), int(at));
    EXPECT_EQ(textOf("contacts", "name"), "Typed");

    EXPECT_FALSE(client->appDelegate()->applicationShouldTerminate(nullptr));
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(textOf("contacts", "name"), "Typed");

    alertAnswer = -1;
    tabs->selectTabViewItemAtIndex(other);
    EXPECT_EQ(tabs->nativeSelectedIndex(), int(other));
    EXPECT_EQ(textOf("contacts", "name"), "") << "discarded";
}

// Ctrl+S saves the form of the window; Delete removes the record shown
// only while the table has the keyboard focus; the tooltips name the keys.
TEST_F(UnsavedChangesTest, KeysSaveAndRemove) {
    Q3SheetForm* f = contacts();
    EXPECT_EQ(f->saveButton()->toolTip()->stdString(), "Saves the record shown (Ctrl+S)");
    EXPECT_EQ(f->newButton()->toolTip()->stdString(), "Starts a new record (Ctrl+N)");
    EXPECT_EQ(f->removeButton()->toolTip()->stdString(),
              "Removes the record shown (Del in the table)");
    QWidget* window = f->window()->hWnd();
    window->show();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    std::string anna = ownRecord("Anna");
    select(anna);
    QWidget* name = f->controlForField(NSSTR("name"))->hWnd();
    name->setFocus();
    setText("contacts", "name", "Anna keyed");
    QTest::keyClick(name, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(valueOf("contacts", anna, "name"), "Anna keyed");

    QTest::keyClick(name, Qt::Key_Delete);
    EXPECT_TRUE(alerts.empty()) << "Delete in a text field edits the text";
    QWidget* table = sheet("contacts")->tableView()->hWnd();
    table->setFocus();
    ASSERT_TRUE(waitUntil([table] { return table->hasFocus(); }));
    // The table is made after the button: its key comes once both exist.
    ASSERT_TRUE(waitUntil([table] { return !table->findChildren<QShortcut*>().isEmpty(); }));
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Removing: Are you sure?");
    EXPECT_EQ(sheet("contacts")->matrix()->rowForRecordId(NSString::stringWithStdString(anna)), -1);
    window->hide();
}
