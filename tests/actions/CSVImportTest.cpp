// The CSV import: reading the export's quoting back, and its file-name
// window with the one alert for refused lines.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionCSVExport.h"
#include "actions/Q3ActionCSVImport.h"
#include "actions/Q3ActionWindow.h"
#include "foundation/NSMutableArray.h"
#include "sheets/Q3Matrix.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

#include <QTest>

namespace {

using namespace actiontest;

// The "person" sheet carries the rules the import runs into: name must not be empty, kind takes
// only friend or client, and deposit is restricted to the role clerk. The sheets user, group and
// role hang together by references, so that SetUp can give the key's user that role through a
// group.
const char* kConfiguration = R"((
 ((name role) (field name as string))
 ((name group) (field name as string) (field roles as multireference role (name)))
 ((name user) (field firstName as string) (field lastName as string) (field orgUnit as string)
  (field company as string) (field groups as multireference group (name)))
 ((name person) (field name as string) (field age as string)
  (field kind as enum (friend client)) (validate name notempty) (restrict deposit (clerk)))
))";

TEST(CSVImportParse, ReadsWhatTheExportQuotes) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> values;
        std::vector<int> lines;
    } cases[] = {
        {"\"a\",\"b\"\n", {{"a", "b"}}, {1}},
        {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},
        {"\"say \"\"hi\"\"\",???\n", {{"say \"hi\"", "???"}}, {1}},
        {"\"two\nlines, one\",x\nnext\n", {{"two\nlines, one", "x"}, {"next"}}, {1, 3}},
        {",\n", {{"", ""}}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Q3ActionCSVImport::Row> rows = Q3ActionCSVImport::parse(c.text);
        // Stops the test on a wrong count, since the loop indexes c.values and c.lines by the rows
        // found.
        ASSERT_EQ(rows.size(), c.values.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].values, c.values[i]);
            EXPECT_EQ(rows[i].line, c.lines[i]);
            EXPECT_FALSE(rows[i].unfinished);
        }
    }
    std::vector<Q3ActionCSVImport::Row> open = Q3ActionCSVImport::parse("ok\n\"never closed\n");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_TRUE(open[1].unfinished);
    // Endless separators are counted, not kept.
    std::vector<Q3ActionCSVImport::Row> wide =
        Q3ActionCSVImport::parse(std::string(100000, ',') + "\nnext\n");
    ASSERT_EQ(wide.size(), 2u);
    // 100000 commas separate 100001 values; count tells them all, while values stops at
    // kMaximumValues and so bounds the memory one line can take.
    EXPECT_EQ(wide[0].count, 100001u);
    EXPECT_EQ(wide[0].values.size(), Q3ActionCSVImport::kMaximumValues);
    EXPECT_EQ(wide[1].line, 2);
}

class CSVImportWindowTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        ASSERT_TRUE(openWorkspace(kConfiguration));
        // The user may add persons: a clerk through his group.
        Ref<NSString> clerk = addRecord("role", {{"name", S("clerk")}});
        Ref<NSString> group = addRecord("group", {{"name", S("Clerks")}, {"roles", clerk}});
        // The groups are set on row 0 without a search, so that row must be the only user there
        // is.
        ASSERT_EQ(matrix("user")->numberOfRows(), 1);
        matrix("user")->setValue_inRow_column(group, 0, S("groups"));
    }
    // The returned Ref lets a test still ask for window() after the import has closed it.
    Ref<Q3ActionCSVImport> open() {
        Ref<Q3ActionCSVImport> action = Q3ActionCSVImport::alloc();
        action->perform(nullptr, matrix("person"));
        return action;
    }
    QWidget* field(Q3ActionCSVImport* action) { return action->fileNameEditbox()->hWnd(); }
    // In the sheet's sorted order with duplicates kept, so that comparing the whole list shows
    // lost and surplus records alike.
    std::vector<std::string> names() {
        std::vector<std::string> found;
        for (NSObject* item : *matrix("person")->allObjectsSorted())
            found.push_back(
                as<NSDictionary>(item)->objectForStringKey("name")->description()->stdString());
        return found;
    }
};

// The import adds and does not replace: the one exported record comes back into its own sheet, so
// the same name is there twice. The file has no title line, and its line ends with the two stamps
// of the export, which the import has to cope with.
TEST_F(CSVImportWindowTest, ReturnImportsTheExportedFileAndClosesTheWindow) {
    addRecord("person", {{"name", S("Anna \"A\"")}, {"age", S("42")}, {"kind", S("friend")}});
    ASSERT_TRUE(Q3ActionCSVExport::writeMatrix_toPath(matrix("person"), S("export/list.csv")));
    Ref<Q3ActionCSVImport> action = open();
    QTest::keyClicks(field(action), QStringLiteral("list"));
    QTest::keyClick(field(action), Qt::Key_Return);
    // The message is evaluated only if the expectation fails, that is when there is an alert, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_EQ(names(), (std::vector<std::string>{"Anna \"A\"", "Anna \"A\""}));
    EXPECT_STREQ(Q3ActionWindow::lastMessage()->UTF8String(),
                 "Imported 1 records from export/list.csv");
}

TEST_F(CSVImportWindowTest, RefusedLinesAreOneAlertAndNothingIsImported) {
    writeFile("export/people.csv", "name,kind\nBob,client\n,friend\nCecil,enemy\n");
    Ref<Q3ActionCSVImport> action = open();
    QTest::keyClicks(field(action), QStringLiteral("people"));
    QTest::keyClick(field(action), Qt::Key_Return);
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Error: 2 of 3 lines were refused, so nothing was imported:\n"
                          "line 3: Field 'Name' must not be empty.\n"
                          "line 4: 'enemy' is not a value of field 'kind'"});
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(action->window()->hWnd()->isVisible());

    // Mended, the same window takes it.
    writeFile("export/people.csv", "name,kind\nBob,client\nCecil,friend\n");
    // The field still holds "people", so Return alone tries again.
    QTest::keyClick(field(action), Qt::Key_Return);
    // Still the alert of the first try; the second added none.
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"Bob", "Cecil"}));
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
}

TEST_F(CSVImportWindowTest, AFileThatCannotBeReadOrANameLeavingTheInstallationAlerts) {
    struct Case {
        const char* name;
        const char* alert;
    } cases[] = {
        {"../outside", "Error: Invalid file name. Give a name without folders, such as "
                       "contacts; the file is read from export/."},
        {"missing", "Error: Nothing was imported from export/missing.csv: cannot read "
                    "'export/missing.csv': No such file or directory"},
    };
    for (const Case& c : cases) {
        // The comparison below takes the whole list, so the alert of the case before must go
        // first.
        alerts.clear();
        Ref<Q3ActionCSVImport> action = open();
        QTest::keyClicks(field(action), QString::fromUtf8(c.name));
        QTest::keyClick(field(action), Qt::Key_Return);
        EXPECT_EQ(alerts, std::vector<std::string>{c.alert});
        EXPECT_TRUE(action->window()->hWnd()->isVisible());
        // A failed import leaves its window open, so each case closes its own.
        action->close();
    }
    EXPECT_TRUE(names().empty());
}

} // namespace
