// The report designer hand-off: the default layout's exact text, an
// existing layout kept, a layout that cannot be written, and how the
// designer program is started.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionOpenReportDesigner.h"
#include "actions/Q3ActionWindow.h"
#include "actions/Q3ReportLayout.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Sheet.h"

#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace actiontest;

// The order of the two fields matters: the expected layout below places number in its first row
// and customer in its second.
const char* kConfiguration = R"((
 ((name order) (field (number labelled No.) as string) (field (customer labelled Customer) as string))
))";

// Each field yields a field element followed by its label element. Rows are 40 apart from posy 20,
// so number sits at 20 and customer at 60. Labels start at posx 20 and are 200 wide, which puts
// the field column at 220.
const char* kOrderLayout =
    "<tool name=\"order\">\n"
    "<field posx=\"220\" posy=\"20\" width=\"200\" height=\"20\">number</field>\n"
    "<label posx=\"20\" posy=\"20\" width=\"200\" height=\"20\">No.</label>\n"
    "<field posx=\"220\" posy=\"60\" width=\"200\" height=\"20\">customer</field>\n"
    "<label posx=\"20\" posy=\"60\" width=\"200\" height=\"20\">Customer</label>\n"
    "</tool>\n";

class ReportDesignerTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        ASSERT_TRUE(openWorkspace(kConfiguration));
        ASSERT_TRUE(sheet("order"));
        // A stand-in designer on the search path notes its arguments.
        std::filesystem::create_directory("bin");
        // printf repeats its format for the count and then for each argument, so one argument
        // gives "1|layout/layout-order.xml|". The text goes to a temporary name and is renamed
        // when complete, so a test polling for "started" cannot read half a note.
        writeFile("bin/QELReportDesigner", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > started.tmp\n"
                                           "mv started.tmp started\n");
        ::chmod("bin/QELReportDesigner", 0755);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", (dir + "/bin:" + savedPath_).c_str(), 1);
    }
    // The environment belongs to the whole process, so the old path is put back or later tests
    // would go on searching this test's folder.
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        ActionsTest::TearDown();
    }
    // Returns what the action printed, so a test can compare the whole log text and an empty
    // string means nothing was logged. The row is null: the action has only the matrix to work
    // from.
    std::string perform() {
        testing::internal::CaptureStdout();
        Ref<Q3ActionOpenReportDesigner> action = Q3ActionOpenReportDesigner::alloc();
        action->perform(nullptr, matrix("order"));
        return testing::internal::GetCapturedStdout();
    }
    // The designer runs as a separate process, so the note may appear after perform has returned;
    // the wait allows up to five seconds. Removing the note makes the next call wait for a new
    // start instead of reading the old one.
    std::string designerArguments() {
        EXPECT_TRUE(QTest::qWaitFor([] { return exists("started"); }, 5000));
        std::string text = readFile("started");
        std::filesystem::remove("started");
        return text;
    }

private:
    std::string savedPath_;
};

TEST_F(ReportDesignerTest, TheDefaultLayoutIsWrittenAndTheDesignerStartedOnIt) {
    EXPECT_EQ(perform(), "");
    EXPECT_EQ(readFile("layout/layout-order.xml"), kOrderLayout);
    EXPECT_EQ(designerArguments(), "1|layout/layout-order.xml|");
}

TEST_F(ReportDesignerTest, AnExistingLayoutIsKept) {
    writeFile("layout/layout-order.xml", "<tool name=\"order\"/>\n");
    EXPECT_EQ(perform(), "XML file exists\n");
    EXPECT_EQ(readFile("layout/layout-order.xml"), "<tool name=\"order\"/>\n");
    EXPECT_EQ(designerArguments(), "1|layout/layout-order.xml|");
    // A second run after a first that wrote the file changes nothing either.
    std::filesystem::remove("layout/layout-order.xml");
    perform();
    // Takes away the first run's note, so the call at the end waits for the second run's designer.
    designerArguments();
    EXPECT_EQ(perform(), "XML file exists\n");
    EXPECT_EQ(readFile("layout/layout-order.xml"), kOrderLayout);
    designerArguments();
}

TEST_F(ReportDesignerTest, WithoutTheLayoutFolderTheDesignerStillStarts) {
    // This remove deletes a folder only when it is empty, so it must come before any layout is
    // written.
    std::filesystem::remove("layout");
    EXPECT_EQ(perform(), "cannot write XML to file\n");
    EXPECT_FALSE(exists("layout"));
    // The designer gets the same path as usual, even though no file could be written there.
    EXPECT_EQ(designerArguments(), "1|layout/layout-order.xml|");
}

TEST_F(ReportDesignerTest, AMissingDesignerIsOneLogLineAndAnAlertThatSaysWhatToDo) {
    std::filesystem::remove("bin/QELReportDesigner");
    EXPECT_EQ(perform(), "cannot start QELReportDesigner: the report designer is not installed\n");
    // The layout is written even though the start fails, which is why the alert can point the user
    // to it.
    EXPECT_TRUE(exists("layout/layout-order.xml"));
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Error: The report designer (QELReportDesigner) is not installed. "
                          "Install it, or edit the layout layout/layout-order.xml by hand."});
}

TEST(ReportLayoutText, MarkupCharactersBecomeEntitiesAndReadBackUnchanged) {
    Ref<NSMutableArray> fields = NSArray::arrayWithObjects(
        {NSArray::arrayWithObjects({NSSTR("a&b"), NSSTR("string")}).get()});
    Ref<NSMutableDictionary> labels = NSMutableDictionary::dictionary();
    // Labels are looked up by the raw field name, so the key is "a&b" and not its escaped form.
    labels->setObject_forKey(NSSTR("Tom & \"Jerry\" <co>"), NSSTR("a&b"));
    std::string text = Q3ActionOpenReportDesigner::defaultLayoutForSheetName_fields_labels(
        NSSTR("R&D"), fields, labels);
    EXPECT_EQ(text, "<tool name=\"R&amp;D\">\n"
                    "<field posx=\"220\" posy=\"20\" width=\"200\" height=\"20\">a&amp;b</field>\n"
                    "<label posx=\"20\" posy=\"20\" width=\"200\" "
                    "height=\"20\">Tom &amp; &quot;Jerry&quot; &lt;co&gt;</label>\n"
                    "</tool>\n");
    Ref<Q3ReportLayout> layout = Q3ReportLayout::layoutWithText(text);
    ASSERT_TRUE(layout);
    // One field gives two elements, the field at index 0 and its label at index 1.
    ASSERT_EQ(layout->elements().size(), 2u);
    EXPECT_EQ(layout->elements()[0].text, "a&b");
    EXPECT_EQ(layout->elements()[1].text, "Tom & \"Jerry\" <co>");
    EXPECT_EQ(layout->elements()[1].posy, 20);
}

TEST(ReportLayoutText, AFieldWithoutALabelIsLabelledNull) {
    Ref<NSMutableArray> fields =
        NSArray::arrayWithObjects({NSArray::arrayWithObjects({NSSTR("x"), NSSTR("string")}).get(),
                                   NSArray::arrayWithObjects({NSSTR("y"), NSSTR("string")}).get()});
    // With no label dictionary at all, the text is still produced. The label checked belongs to y,
    // the second field, hence posy 60.
    std::string text = Q3ActionOpenReportDesigner::defaultLayoutForSheetName_fields_labels(
        NSSTR("s"), fields, nullptr);
    EXPECT_NE(
        text.find("<label posx=\"20\" posy=\"60\" width=\"200\" height=\"20\">(null)</label>"),
        std::string::npos);
}

} // namespace
