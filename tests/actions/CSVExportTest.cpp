// The CSV export: the line of each record (quoting, missing values,
// references), the file it writes, and its file-name window.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionCSVExport.h"
#include "actions/Q3ActionWindow.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "sheets/Q3Matrix.h"
#include "ui/NSButton.h"
#include "ui/NSSavePanel.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

namespace {

using namespace actiontest;

const char* kConfiguration = R"((
 ((name customer) (field firstName as string) (field lastName as string))
 ((name person) (field name as string) (field age as string))
 ((name order) (field (number labelled No.) as string)
  (field (customer labelled Customer) as multireference customer (firstName lastName))
  (hiddenfield note as string))
))";

class CSVExportTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        ASSERT_TRUE(openWorkspace(kConfiguration));
        ASSERT_TRUE(matrix("person") && matrix("order") && matrix("customer"));
    }
    // The quoted stamps that end every line of a record.
    std::string stamps(NSDictionary* record) {
        return ",\"" + record->objectForStringKey("__created")->description()->stdString() +
               "\",\"Jan Novak/Sales/Acme\"\n";
    }
    std::string lineOf(const char* sheetName, NSString* id) {
        Q3Matrix* m = matrix(sheetName);
        return Q3ActionCSVExport::lineForRecord_ofMatrix(m->objectWithRecordId(id), m);
    }
};

TEST_F(CSVExportTest, EveryValueIsQuotedWithInnerQuotesDoubledAndMissingOnesMarked) {
    struct Case {
        Fields fields;
        std::string expected; // without the stamps
    } cases[] = {
        {{{"name", S("Anna")}, {"age", S("42")}}, R"("Anna","42")"},
        {{{"name", S("Anna")}}, R"("Anna",???)"},
        {{{"age", S("7")}}, R"(???,"7")"},
        {{{"name", S(R"(Say "hi")")}, {"age", S("")}}, R"("Say ""hi""","")"},
        {{{"name", S("two\nlines, one field")}, {"age", S("1")}},
         "\"two\nlines, one field\",\"1\""},
    };
    for (const Case& c : cases) {
        Ref<NSString> id = addRecord("person", c.fields);
        NSDictionary* record = matrix("person")->objectWithRecordId(id);
        EXPECT_EQ(lineOf("person", id), c.expected + stamps(record));
    }
}

TEST_F(CSVExportTest, ReferencesListEveryKeyOfEveryRecordWithNullForWhatIsMissing) {
    addRecordWithId("customer", "7", {{"firstName", S("A1")}, {"lastName", S("B1")}});
    addRecordWithId("customer", "9", {{"firstName", S("A2")}, {"lastName", S("B2")}});
    addRecordWithId("customer", "5", {{"firstName", S("Only")}});
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"7 9", R"("A1; B1; A2; B2")"},
        {"7 404", R"("A1; B1; NULL; NULL")"},
        {"5", R"("Only; NULL")"},
        // Two blanks leave an empty identifier, which names no record.
        {"7  9", R"("A1; B1; NULL; NULL; A2; B2")"},
        {"", R"("NULL; NULL")"},
    };
    for (const Case& c : cases) {
        Ref<NSString> id = addRecord("order", {{"number", S("1")}, {"customer", S(c.value)}});
        NSDictionary* record = matrix("order")->objectWithRecordId(id);
        // The hidden field is exported too: here it has no value.
        EXPECT_EQ(lineOf("order", id),
                  std::string(R"("1",)") + c.expected + ",???" + stamps(record))
            << c.value;
    }
}

TEST_F(CSVExportTest, TheFileHoldsEveryShownRecordInSortedOrderAndNothingForAnEmptySheet) {
    ASSERT_TRUE(Q3ActionCSVExport::writeMatrix_toPath(matrix("person"), NSSTR("export/empty.csv")));
    EXPECT_TRUE(exists("export/empty.csv"));
    EXPECT_EQ(readFile("export/empty.csv"), "");

    Ref<NSString> b = addRecord("person", {{"name", S("Berta")}});
    Ref<NSString> a = addRecord("person", {{"name", S("Anna")}});
    matrix("person")->sortByField(NSSTR("name"));
    ASSERT_TRUE(Q3ActionCSVExport::writeMatrix_toPath(matrix("person"), NSSTR("export/p.csv")));
    EXPECT_EQ(readFile("export/p.csv"), lineOf("person", a) + lineOf("person", b));
    // No directory: a failure, and nothing left behind.
    EXPECT_FALSE(Q3ActionCSVExport::writeMatrix_toPath(matrix("person"), NSSTR("nodir/p.csv")));
    EXPECT_FALSE(exists("nodir"));
}

TEST_F(CSVExportTest, AFileNameWithoutADotGetsTheCsvSuffix) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"list", "export/list.csv"},
        {"list.txt", "export/list.txt"},
        {"my.list", "export/my.list"},
        {"", "export/.csv"},
        // A name that would leave the installation names no path.
        {"../outside", nullptr},
        {"a/../../outside.csv", nullptr},
    };
    for (const Case& c : cases) {
        Ref<NSString> path = Q3ActionCSVExport::exportPathForFileName(S(c.name));
        EXPECT_EQ(path ? std::string(path->UTF8String()) : "<none>", c.path ? c.path : "<none>");
    }
}

// The export writes what the table shows the user, never more.
class CSVExportShownRecordsTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        ASSERT_TRUE(openWorkspace(R"((
 ((name note) (field text as string) (readOwn))
 ((name person) (field name as string) (field age as string))
 ((source person) (name grown) (field name as string) (field age as string)
  (filter age ((42) (50))))
))"));
    }
    std::string exported(const char* sheetName) {
        std::string file = std::string("export/") + sheetName + ".csv";
        EXPECT_TRUE(Q3ActionCSVExport::writeMatrix_toPath(matrix(sheetName), S(file)));
        return readFile(file);
    }
    std::string lineOf(const char* sheetName, NSString* id) {
        Q3Matrix* m = matrix(sheetName);
        return Q3ActionCSVExport::lineForRecord_ofMatrix(m->objectWithRecordId(id), m);
    }
};

TEST_F(CSVExportShownRecordsTest, ReadOwnExportsOnlyTheUsersOwnRecords) {
    Ref<NSString> mine = addRecord("note", {{"text", S("mine")}});
    addRecord("note", {{"text", S("theirs")}, {"__creator", S("Eva Nova/Sales/Acme")}});
    EXPECT_EQ(exported("note"), lineOf("note", mine));
}

TEST_F(CSVExportShownRecordsTest, AFilteredViewExportsOnlyWhatPassesItsFilter) {
    Ref<NSString> anna = addRecord("person", {{"name", S("Anna")}, {"age", S("42")}});
    Ref<NSString> bob = addRecord("person", {{"name", S("Bob")}, {"age", S("7")}});
    Ref<NSString> cecil = addRecord("person", {{"name", S("Cecil")}, {"age", S("50")}});
    EXPECT_EQ(exported("grown"), lineOf("grown", anna) + lineOf("grown", cecil));
    EXPECT_EQ(exported("person"),
              lineOf("person", anna) + lineOf("person", bob) + lineOf("person", cecil));
}

class CSVExportWindowTest : public CSVExportTest {
protected:
    Ref<Q3ActionCSVExport> open() {
        Ref<Q3ActionCSVExport> action = Q3ActionCSVExport::alloc();
        action->perform(nullptr, matrix("person"));
        return action;
    }
    QWidget* field(Q3ActionCSVExport* action) { return action->fileNameEditbox()->hWnd(); }
};

TEST_F(CSVExportWindowTest, ReturnExportsAndClosesTheWindow) {
    Ref<NSString> id = addRecord("person", {{"name", S("Anna")}, {"age", S("42")}});
    Ref<Q3ActionCSVExport> action = open();
    ASSERT_TRUE(action->window());
    EXPECT_STREQ(action->window()->title()->UTF8String(), "Enter the file name");
    ASSERT_TRUE(action->window()->hWnd()->isVisible());
    QTest::keyClicks(field(action), QStringLiteral("list"));
    QTest::keyClick(field(action), Qt::Key_Return);
    EXPECT_EQ(readFile("export/list.csv"), lineOf("person", id));
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_TRUE(alerts.empty());
    EXPECT_STREQ(Q3ActionWindow::lastMessage()->UTF8String(),
                 "Exported 1 records to export/list.csv");
}

// Two clients on one desktop: the window opens beside its own client's
// windows, moved by the offset the client sets.
TEST_F(CSVExportWindowTest, TheWindowFollowsTheScreenOffset) {
    struct Case {
        float dx, dy;
    };
    for (Case c : {Case{0, 0}, Case{250, 40}}) {
        SCOPED_TRACE(c.dx);
        Q3ActionWindow::setScreenOffset(NSPoint{c.dx, c.dy});
        Ref<Q3ActionCSVExport> action = open();
        Q3ActionWindow::setScreenOffset(NSPoint{0, 0});
        ASSERT_TRUE(action->window());
        NSRect frame = action->window()->frame();
        EXPECT_EQ(frame.origin.x, 200 + c.dx);
        EXPECT_EQ(frame.origin.y, 200 + c.dy);
        EXPECT_EQ(frame.size.width, 300);
        EXPECT_EQ(frame.size.height, 150);
        action->close();
    }
}

TEST_F(CSVExportWindowTest, EscapeClosesWithoutWriting) {
    Ref<Q3ActionCSVExport> action = open();
    QTest::keyClicks(field(action), QStringLiteral("list"));
    QTest::keyClick(field(action), Qt::Key_Escape);
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_FALSE(exists("export/list.csv"));
}

TEST_F(CSVExportWindowTest, TheOpenWindowAloneKeepsTheActionAlive) {
    // Nobody but the window holds the action once the sheet has started it.
    for (bool byTitleBar : {false, true}) {
        Ref<Q3ActionCSVExport> action = open();
        EXPECT_EQ(action->retainCount(), 2u);
        if (byTitleBar)
            action->window()->hWnd()->close();
        else
            QTest::keyClick(field(action), Qt::Key_Escape);
        EXPECT_FALSE(action->window()->hWnd()->isVisible());
        // The window's hold ends with the event that closed it.
        EXPECT_EQ(action->retainCount(), 1u) << byTitleBar;
    }
}

TEST_F(CSVExportWindowTest, ANameLeavingTheInstallationAlertsAndWritesNothing) {
    Ref<Q3ActionCSVExport> action = open();
    QTest::keyClicks(field(action), QStringLiteral("../outside"));
    QTest::keyClick(field(action), Qt::Key_Return);
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Error: Invalid file name. Give a name without folders, such as "
                          "contacts; the file goes to export/."});
    EXPECT_FALSE(exists("outside.csv"));
    EXPECT_TRUE(action->window()->hWnd()->isVisible());
    action->close();
}

TEST_F(CSVExportWindowTest, AFileThatCannotBeCreatedAlertsAndKeepsTheWindowForAnotherTry) {
    std::filesystem::remove("export");
    Ref<Q3ActionCSVExport> action = open();
    QTest::keyClicks(field(action), QStringLiteral("list"));
    QTest::keyClick(field(action), Qt::Key_Return);
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Error: Invalid file name: export/list.csv cannot be written. Check "
                          "that the folder export/ exists and can be written, then try again."});
    EXPECT_TRUE(action->window()->hWnd()->isVisible());

    std::filesystem::create_directory("export");
    QTest::keyClick(field(action), Qt::Key_Return);
    EXPECT_TRUE(exists("export/list.csv"));
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_EQ(alerts.size(), 1u);
}

// The save-file dialog: it proposes export/<sheet>.csv, and what the user
// picks there is written at once, with the titles when the box is checked.
class CSVExportDialogTest : public CSVExportWindowTest {
protected:
    void TearDown() override {
        NSSavePanel::setTestResponder({});
        CSVExportWindowTest::TearDown();
    }
    // Answers the dialog with answer and keeps what it proposed.
    void answerWith(std::string answer) {
        NSSavePanel::setTestResponder([this, answer](NSSavePanel* panel) -> Ref<NSString> {
            proposed = panel->proposedPath() ? panel->proposedPath()->stdString() : "";
            if (answer.empty()) return {};
            return NSString::stringWithStdString(answer);
        });
    }
    void check(Q3ActionCSVExport* action) {
        auto* box = qobject_cast<QAbstractButton*>(action->titlesCheckbox()->hWnd());
        ASSERT_TRUE(box);
        QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_EQ(action->titlesCheckbox()->state(), 1);
    }
    std::string proposed;
};

TEST_F(CSVExportDialogTest, TheChosenPathGetsTheTitlesFirstWhenTheBoxIsChecked) {
    Ref<NSString> id = addRecord("person", {{"name", S("Anna")}, {"age", S("42")}});
    const std::string titles = "\"Name\",\"Age\",\"Created\",\"Creator\"\n";
    EXPECT_EQ(Q3ActionCSVExport::titleLineOfMatrix(matrix("person")), titles);
    EXPECT_EQ(Q3ActionCSVExport::titleLineOfMatrix(matrix("order")),
              "\"No.\",\"Customer\",\"Note\",\"Created\",\"Creator\"\n");

    // Outside the installation: the user's own pick, absolute.
    std::filesystem::path outside = std::filesystem::temp_directory_path() / "qel-dialog-pick.csv";
    std::filesystem::remove(outside);
    Ref<Q3ActionCSVExport> action = open();
    check(action);
    answerWith(outside.string());
    EXPECT_TRUE(action->chooseFile());
    EXPECT_EQ(proposed, "export/person.csv");
    EXPECT_EQ(readFile(outside.string().c_str()), titles + lineOf("person", id));
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_EQ(Q3ActionWindow::lastMessage()->stdString(),
              "Exported 1 records to " + outside.string());
    std::filesystem::remove(outside);

    // Inside, without the box: the plain lines, named as in the installation.
    Ref<Q3ActionCSVExport> plain = open();
    answerWith((std::filesystem::current_path() / "export" / "picked.csv").string());
    EXPECT_TRUE(plain->chooseFile());
    EXPECT_EQ(readFile("export/picked.csv"), lineOf("person", id));
    EXPECT_STREQ(Q3ActionWindow::lastMessage()->UTF8String(),
                 "Exported 1 records to export/picked.csv");
    EXPECT_TRUE(alerts.empty());
}

TEST_F(CSVExportDialogTest, CancellingWritesNothingAndARelativeAnswerStaysInside) {
    Ref<Q3ActionCSVExport> action = open();
    answerWith("");
    EXPECT_FALSE(action->chooseFile());
    EXPECT_TRUE(action->window()->hWnd()->isVisible());
    EXPECT_FALSE(exists("export/person.csv"));
    EXPECT_TRUE(alerts.empty());

    answerWith("../escaped.csv");
    EXPECT_FALSE(action->chooseFile());
    EXPECT_FALSE(exists("../escaped.csv"));
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(action->window()->hWnd()->isVisible());

    // An empty field exports to the sheet's own name.
    EXPECT_TRUE(action->exportData());
    EXPECT_TRUE(exists("export/person.csv"));
}

} // namespace
