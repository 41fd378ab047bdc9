// The strip above a sheet's table and the table's look: typing in the
// search field narrows the rows and updates the count, Escape and Ctrl+F,
// the sort indicator, and column widths remembered across a reopen.
#include "tests/client/ClientTestSupport.h"

#include "foundation/NSString.h"
#include "sheets/Q3ColumnWidths.h"
#include "sheets/Q3SearchBar.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3TableDataSource.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableView.h"
#include "ui/NSWindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Exercises a contacts table through its native Qt widgets, by keys, header clicks and resizes,
// and compares what the widgets then show with expected text, order and widths. Most tests begin
// with contacts(), which prepares the client and opens the window that the other helpers search.
// Rows are read back as displayed cell text, so filtering and ordering are checked together. The
// last test uses no window and calls the width store directly inside its own installation.
int columnIndex(NSTableView* table, const char* identifier) {
    for (uint32_t i = 0; i < table->tableColumns()->count(); ++i) {
        auto* column = static_cast<NSTableColumn*>(table->tableColumns()->objectAtIndex(i));
        auto* id = as<NSString>(column->identifier());
        if (id && id->view() == identifier) return static_cast<int>(i);
    }
    return -1;
}

// A file that cannot be opened gives an empty string, so the caller's search for text fails as an
// ordinary expectation.
std::string fileText(const char* path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

// The helpers look up the table, list and fields anew on each call instead of storing pointers, so
// they still work after the width test has replaced the installation and opened the form again.
class TableSearchTest : public ClientTest {
protected:
    // The clerk's contacts form in its own window, shown.
    Q3SheetForm* contacts() {
        // A fatal ASSERT needs a function returning void, so this check reports a failure and
        // carries on.
        EXPECT_EQ(prepareClient(), -1);
        Q3SheetForm* f = formInOwnWindow("contacts");
        f->window()->makeKeyAndOrderFront(nullptr);
        return f;
    }
    NSTableView* table() { return sheet("contacts")->tableView(); }
    // The cast is unchecked: it relies on the table's native widget being a QTableView.
    QTableView* list() { return static_cast<QTableView*>(table()->currentHWnd()); }
    // The strip's fields, found beside the list.
    QLineEdit* searchLine() {
        // The search field is recognised by its clear button, the count by being read-only and
        // holding " of ". A second field with either trait could be picked up instead.
        for (QLineEdit* line : list()->parentWidget()->findChildren<QLineEdit*>())
            if (line->isClearButtonEnabled()) return line;
        return nullptr;
    }
    std::string countText() {
        for (QLineEdit* line : list()->parentWidget()->findChildren<QLineEdit*>())
            if (line->isReadOnly() && line->text().contains(QStringLiteral(" of ")))
                return line->text().toStdString();
        return "";
    }
    std::vector<std::string> shownNames() {
        int name = columnIndex(table(), "name");
        std::vector<std::string> names;
        // Goes by the native row count, so rows hidden by the search are left out.
        for (int row = 0; row < table()->numberOfNativeRows(); ++row)
            names.push_back(table()->cellText_row_column(row, name)->UTF8String());
        return names;
    }
};

TEST_F(TableSearchTest, TypingNarrowsTheRowsAndEscapeShowsThemAll) {
    contacts();
    addRecord("contacts", {{"name", "Anna Dvořáková"}});
    std::string bert = addRecord("contacts", {{"name", "Bert Dvorak"}});
    addRecord("contacts", {{"name", "Carl Svoboda"}});
    ASSERT_NE(searchLine(), nullptr);
    EXPECT_EQ(countText(), "3 of 3");
    selectTableRow("contacts", tableRowOf("contacts", bert));
    ASSERT_TRUE(form("contacts")->shownRecordId());

    // The creator column (Jan Novak for all) is searched too: another name.
    QTest::keyClicks(searchLine(), QStringLiteral("DVORAK"));
    // Capitals without accents find both "Dvořáková" and "Dvorak", so neither case nor diacritics
    // matter; Svoboda drops out, leaving 2 of 3.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Anna Dvořáková", "Bert Dvorak"}));
    EXPECT_EQ(countText(), "2 of 3");
    // The record shown in the form stays selected among those found.
    EXPECT_EQ(table()->selectedRow(), tableRowOf("contacts", bert));

    // The keys are appended, making the text "DVORAK ann". Both words must match: Bert has the
    // first but not the second, so Anna alone remains.
    QTest::keyClicks(searchLine(), QStringLiteral(" ann"));
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Anna Dvořáková"}));
    EXPECT_EQ(countText(), "1 of 3");
    // Bert is hidden, and still the record in the form.
    EXPECT_EQ(table()->selectedRow(), -1);
    EXPECT_EQ(std::string(form("contacts")->shownRecordId()->UTF8String()), bert);

    QTest::keyClick(searchLine(), Qt::Key_Escape);
    EXPECT_TRUE(searchLine()->text().isEmpty());
    EXPECT_EQ(shownNames().size(), 3u);
    EXPECT_EQ(countText(), "3 of 3");
    // The selection returns with the row because the form held on to Bert's record while he was
    // hidden.
    EXPECT_EQ(table()->selectedRow(), tableRowOf("contacts", bert));

    // A record saved meanwhile is counted and searched as it is now.
    QTest::keyClicks(searchLine(), QStringLiteral("svobod"));
    addRecord("contacts", {{"name", "Dana Svobodová"}});
    // The search text stays in force across the refresh. Carl and Dana match "svobod"; Anna and
    // Bert count only towards the total of 4.
    sheet("contacts")->refresh();
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Carl Svoboda", "Dana Svobodová"}));
    EXPECT_EQ(countText(), "2 of 4");
}

TEST_F(TableSearchTest, CtrlFReachesTheSearchField) {
    Q3SheetForm* f = contacts();
    QWidget* top = f->window()->currentHWnd();
    // A widget has keyboard focus only in the active window, so activation must come before the
    // focus checks.
    QApplication::setActiveWindow(top);
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    // Starting from the list shows that the key moved the focus, not that the field had it
    // already.
    list()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return list()->hasFocus(); }));
    QTest::keyClick(list(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return searchLine()->hasFocus(); }));
}

TEST_F(TableSearchTest, TheHeaderShowsTheSortColumnAndDirection) {
    contacts();
    addRecord("contacts", {{"name", "b"}});
    addRecord("contacts", {{"name", "a"}});
    QHeaderView* header = list()->horizontalHeader();
    int name = columnIndex(table(), "name");
    int created = columnIndex(table(), "__created");
    // A missing column is -1, which would aim the clicks below at the wrong place.
    ASSERT_GE(created, 0);
    // Made sorted by the first field.
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), name);
    // Mouse events of a header go to its viewport. The 5 pixels move the point off the section's
    // edge, where Qt would take the press for a resize.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(created) + 5, 5));
    EXPECT_EQ(header->sortIndicatorSection(), created);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // A second click on the same column reverses the direction.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(created) + 5, 5));
    EXPECT_EQ(header->sortIndicatorSection(), created);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(TableSearchTest, ColumnsFitTheirTextAndDraggedWidthsComeBack) {
    contacts();
    addRecord("contacts", {{"name", "A name long enough to want a wide column indeed"}});
    sheet("contacts")->refresh();
    int name = columnIndex(table(), "name");
    int width = list()->columnWidth(name);
    EXPECT_GE(width, Q3SearchBar::kMinimumColumnWidth);
    EXPECT_LE(width, Q3SearchBar::kMaximumColumnWidth);
    // The upper bound may cut the full text short, so only its beginning is sure to fit; this
    // still rules out a fixed narrow width.
    EXPECT_GT(width, list()->fontMetrics().horizontalAdvance(QStringLiteral("A name long")));

    // The user drags the edge: the width is kept for this user and sheet.
    list()->horizontalHeader()->resizeSection(name, 333);
    // Read before freshInstallation(), so that the text can be carried over to the new one.
    std::string kept = fileText(Q3ColumnWidths::kPath);
    // The match starts at the tab after the user's name, so the test need not know how that name
    // is written.
    EXPECT_NE(kept.find("\tcontacts\tname\t333\n"), std::string::npos) << kept;

    // The next start of the client in an installation holding that file.
    freshInstallation();
    {
        // An ofstream does not create missing directories. The temporary stream closes at the end
        // of its statement, so the file is complete before contacts() starts the client.
        std::filesystem::create_directories("layout");
        std::ofstream(Q3ColumnWidths::kPath) << kept;
    }
    contacts();
    EXPECT_EQ(list()->columnWidth(columnIndex(table(), "name")), 333);
}

TEST(ColumnWidthsTest, KeepsWidthsPerUserAndSheetAndIgnoresDamagedLines) {
    qelfixture::Installation installation;
    Q3ColumnWidths widths;
    EXPECT_TRUE(widths.widthsOf("Ann Lee/IT/Acme", "contacts").empty());
    EXPECT_TRUE(widths.remember("Ann Lee/IT/Acme", "contacts", "name", 120).ok());
    // The same user, sheet and column again: 150 replaces 120 in the result below.
    EXPECT_TRUE(widths.remember("Ann Lee/IT/Acme", "contacts", "name", 150).ok());
    EXPECT_TRUE(widths.remember("Ann Lee/IT/Acme", "user", "name", 90).ok());
    EXPECT_TRUE(widths.remember("Bob Roe/IT/Acme", "contacts", "name", 70).ok());
    // Bounded, and names that cannot be one line are refused with a cause.
    EXPECT_TRUE(widths.remember("Ann Lee/IT/Acme", "contacts", "notes", 99999).ok());
    // A tab separates the fields of a line, so one inside a name would shift those after it.
    EXPECT_FALSE(widths.remember("Ann\tLee", "contacts", "name", 100).ok());
    {
        // Appending keeps the good lines. The added ones have a width that is no number, no fields
        // at all, and a negative width; neither "born" nor "team" may appear in the result.
        std::ofstream damaged(Q3ColumnWidths::kPath, std::ios::app);
        damaged << "Ann Lee/IT/Acme\tcontacts\tborn\tabc\nnot a line\n"
                << "Ann Lee/IT/Acme\tcontacts\tteam\t-5\n";
    }
    EXPECT_EQ(
        widths.widthsOf("Ann Lee/IT/Acme", "contacts"),
        (std::map<std::string, int>{{"name", 150}, {"notes", Q3ColumnWidths::kMaximumWidth}}));
    // Bob's 70 for the same sheet and column is untouched by Ann's widths.
    EXPECT_EQ(widths.widthsOf("Bob Roe/IT/Acme", "contacts"),
              (std::map<std::string, int>{{"name", 70}}));
}
