// The PDF report: texts, their order and positions, the fonts embedded, the
// display forms of values, and the failures (no layout, a layout that does
// not parse, a missing font file). Page 1 of each report is also turned into
// a PNG under the build folder for a look.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionCreatePDF.h"
#include "actions/Q3ActionOpenReportDesigner.h"
#include "actions/Q3ActionWindow.h"
#include "app/Q3Localization.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

using namespace actiontest;

// One field for each display form the report knows here: plain text, a reference printed as name
// and city, a date, and text of several lines. Their order is the order of the lines expected from
// the default layout.
const char* kConfiguration = R"((
 ((name customer) (field name as string) (field city as string))
 ((name order) (field (number labelled No.) as string)
  (field (customer labelled Customer) as reference customer (name city))
  (field (due labelled Due) as datepicker) (field (notes labelled Notes) as multiline))
))";

bool havePoppler() {
    return !run("command -v pdftotext && command -v pdffonts && command -v pdftoppm").empty();
}

// Holds one order, in row 0, and reports on it. The tests share tmp/report.pdf: report() writes
// it, while text() and keepPicture() read whatever was written last, so they belong after the
// report they are to look at.
class CreatePDFTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        // The alerts are compared word for word in English, so the language is fixed before
        // anything runs.
        SetLocalizationTable(Q3Localization::localizedStringsForLanguage(NSSTR("en")));
        if (!installFonts()) GTEST_SKIP() << "fonts-liberation2 or fonts-dejavu-core missing";
        ASSERT_TRUE(openWorkspace(kConfiguration));
        ASSERT_TRUE(matrix("order"));
        // The customer comes first because the order stores the id returned here.
        Ref<NSString> customer =
            addRecord("customer", {{"name", S("Acme Corp")}, {"city", S("Brno")}});
        // Expected in print as 5.5.2008 09:07:03, with no leading zeros in day and month.
        Ref<NSDate> due = NSDate::dateWithString(NSSTR("2008-05-05 09:07:03 +0100"));
        // The number has letters outside ASCII, to see them through the font's encoding and back
        // out of the PDF. The carriage return in the notes has to break the line in print.
        addRecord("order", {{"number", S("Příliš žluťoučký kůň")},
                            {"customer", customer},
                            {"due", due},
                            {"notes", S("first line\rsecond line")}});
    }
    // Writes the report of row 0; the log it printed.
    std::string report(const std::string& layout, bool* saved = nullptr) {
        writeFile("layout/layout-order.xml", layout);
        // GoogleTest allows one capture of stdout at a time, so nothing between here and
        // GetCapturedStdout may return early.
        testing::internal::CaptureStdout();
        bool ok = Q3ActionCreatePDF::writeReportForRow_matrix_layout_toPath(
            0, matrix("order"), NSSTR("layout/layout-order.xml"), NSSTR("tmp/report.pdf"));
        if (saved) *saved = ok;
        return testing::internal::GetCapturedStdout();
    }
    // The -layout option keeps a label and its value on one line, as they stand on the page; the
    // final dash sends the text to standard output.
    std::string text() { return run("pdftotext -layout tmp/report.pdf -"); }
    void keepPicture(const char* name) {
        std::string out = std::string(QEL_ACTIONS_OUT_DIR) + "/" + name;
        // With -singlefile pdftoppm adds no page number, so the picture is simply the name with
        // .png.
        run("pdftoppm -png -r 60 -f 1 -l 1 -singlefile tmp/report.pdf " + out);
    }
};

// Whether pdffonts lists the font (subset prefix and style suffix aside).
bool listsFont(const std::string& fonts, const std::string& name) {
    // The plus sign ends the subset prefix, and the blank after the name keeps LiberationSans from
    // matching the row of LiberationSans-Bold.
    return std::regex_search(fonts, std::regex("\\+" + name + "(,[A-Za-z]+)? "));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Lines of blanks and form feeds are dropped. pdftotext ends each page with a form feed, so
    // without this an empty page would count as a line.
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \f") != std::string::npos) lines.push_back(line);
    return lines;
}

TEST_F(CreatePDFTest, TheDefaultLayoutPrintsEveryLabelAndValueInItsDisplayForm) {
    if (!havePoppler()) GTEST_SKIP() << "poppler-utils missing";
    // Makes sure that the layout read back below is the one written here.
    std::filesystem::remove("layout/layout-order.xml");
    ASSERT_TRUE(Q3ActionOpenReportDesigner::writeDefaultLayoutForSheet_toPath(
        sheet("order"), NSSTR("layout/layout-order.xml")));
    bool saved = false;
    // The layout is read as an argument, before report() writes the same file again. An empty log
    // goes with success.
    EXPECT_EQ(report(readFile("layout/layout-order.xml"), &saved), "");
    ASSERT_TRUE(saved);
    keepPicture("default-layout");
    std::vector<std::string> lines = linesOf(text());
    // Label left, value right, one row per field; the multi-line value goes
    // on below its first line.
    const std::regex expected[] = {
        std::regex("^ *No\\. +Příliš žluťoučký kůň$"),
        std::regex("^ *Customer +Acme Corp Brno$"),
        std::regex("^ *Due +5\\.5\\.2008 09:07:03$"),
        std::regex("^ *Notes +first line$"),
        std::regex("^ +second line$"),
    };
    // Guards the index into expected in the loop below.
    ASSERT_EQ(lines.size(), std::size(expected)) << text();
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << lines[i];
    // Without font attributes labels take Arial and fields Arial bold.
    std::string fonts = run("pdffonts tmp/report.pdf");
    EXPECT_TRUE(listsFont(fonts, "LiberationSans")) << fonts;
    EXPECT_TRUE(listsFont(fonts, "LiberationSans-Bold")) << fonts;
}

// The order of the elements matters: the label without a font follows the Verdana field and takes
// over its family and bold face, and so does "arial", as family names are matched by case. The
// names looked for are those of the substitutes: Times New Roman shows up as LiberationSerif, the
// Tahoma label as DejaVuSans and the Verdana field as DejaVuSans-Bold.
TEST_F(CreatePDFTest, EveryFamilyIsEmbeddedWithLabelsRegularAndFieldsBold) {
    if (!havePoppler()) GTEST_SKIP() << "poppler-utils missing";
    bool saved = false;
    report(R"(<tool name="order">
<label posx="20" posy="20" fontfamily="Times New Roman" fontsize="14">Serif label</label>
<field posx="400" posy="20" fontfamily="Times New Roman" fontsize="14">number</field>
<label posx="20" posy="80" fontfamily="Tahoma" fontsize="10">Tahoma label</label>
<field posx="400" posy="80" fontfamily="Verdana" fontsize="10">notes</field>
<label posx="20" posy="160">inherits Verdana bold</label>
<label posx="20" posy="200" fontfamily="arial">wrong case inherits too</label>
<label posx="20" posy="280" fontfamily="Arial">Łódź € 日本</label>
<field posx="20" posy="240" fontfamily="Arial" fontsize="9">due</field>
</tool>
)",
           &saved);
    ASSERT_TRUE(saved);
    keepPicture("every-family");
    std::string fonts = run("pdffonts tmp/report.pdf");
    for (const char* name : {"LiberationSerif", "LiberationSerif-Bold", "DejaVuSans",
                             "DejaVuSans-Bold", "LiberationSans-Bold"})
        EXPECT_TRUE(listsFont(fonts, name)) << name << "\n" << fonts;
    // Every font that appears is embedded.
    std::vector<std::string> rows = linesOf(fonts);
    // pdffonts prints two header lines, so fonts start at index 2; without one the loop would
    // check nothing and pass.
    ASSERT_GT(rows.size(), 2u);
    for (size_t i = 2; i < rows.size(); ++i)
        EXPECT_TRUE(
            std::regex_search(rows[i], std::regex(" yes +(yes|no) +(yes|no) +[0-9]+ +[0-9]+$")))
            << rows[i];
    // In the last piece each of the two Japanese characters has become one question mark.
    std::string all = text();
    for (const char* piece : {"Serif label", "Tahoma label", "first line", "second line",
                              "inherits Verdana bold", "wrong case inherits too", "5.5.2008",
                              // Code page 1250 has the Polish letters and the euro, not
                              // the rest.
                              "Łódź € ??"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece;
}

TEST_F(CreatePDFTest, PositionsComeFromLayoutUnitsOfTheA4Page) {
    if (!havePoppler()) GTEST_SKIP() << "poppler-utils missing";
    report(R"(<tool><label posx="20" posy="20" fontsize="20">X</label>
<field posx="400" posy="400" fontsize="20">notes</field></tool>)");
    // With -bbox each word comes with its box in points, y counted from the top of the page.
    std::string boxes = run("pdftotext -bbox tmp/report.pdf -");
    std::smatch m;
    // Group 1 is the left edge and group 2 the lower edge. The closing "<" makes the word match as
    // a whole. The match m points into boxes, so boxes must not change while m is read.
    auto box = [&](const char* word, double* x, double* yMax) {
        std::regex re(std::string("xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"[0-9.]+\" "
                                  "yMax=\"([0-9.]+)\">") +
                      word + "<");
        ASSERT_TRUE(std::regex_search(boxes, m, re)) << boxes;
        *x = std::stod(m[1]);
        *yMax = std::stod(m[2]);
    };
    double x, yMax, x2, yMax2, x3, yMax3;
    box("X", &x, &yMax);
    // x = 20 * 595.276 / 800; baseline 817.01 from the bottom, 24.88 from
    // the top, and the box reaches a little below it.
    EXPECT_NEAR(x, 14.88, 0.3);
    EXPECT_GT(yMax, 24.0);
    EXPECT_LT(yMax, 30.0);
    // These words open the two lines of the notes, so their boxes give the left edge, 400 *
    // 595.276 / 800 = 297.64, and the distance between lines.
    box("first", &x2, &yMax2);
    box("second", &x3, &yMax3);
    EXPECT_NEAR(x2, 297.64, 0.3);
    // Lines are 12 points apart whatever the size.
    EXPECT_NEAR(yMax3 - yMax2, 12.0, 0.2);
}

// The layout asks for Arial alone, yet the report fails without verdana.ttf: the fonts are needed
// whether a layout uses them or not. saved starts as true, so the false can only come from the
// report.
TEST_F(CreatePDFTest, AMissingFontFailsEveryReportWithOneLineAndNoFile) {
    std::filesystem::remove("fonts/verdana.ttf");
    bool saved = true;
    std::string log =
        report("<tool><label posx=\"1\" posy=\"1\" fontfamily=\"Arial\">a</label></tool>", &saved);
    EXPECT_FALSE(saved);
    // regex_match has to cover the whole log, so a second line would fail it too.
    EXPECT_TRUE(
        std::regex_match(log, std::regex("ERROR: error_no=[0-9A-F]{4}, detail_no=[0-9]+\n")))
        << log;
    EXPECT_FALSE(exists("tmp/report.pdf"));
}

TEST_F(CreatePDFTest, BrokenOrEmptyLayouts) {
    bool saved = true;
    EXPECT_EQ(report("<tool><label>unclosed</tool>", &saved), "cannot parse XML\n");
    EXPECT_FALSE(saved);
    // Has to be checked before the next report, which does create the file.
    EXPECT_FALSE(exists("tmp/report.pdf"));
    // A comment before the root takes its place: an empty page.
    EXPECT_EQ(report("<!-- made by hand --><tool><label posx=\"9\">x</label></tool>", &saved), "");
    EXPECT_TRUE(saved);
    if (havePoppler()) {
        EXPECT_TRUE(linesOf(text()).empty());
    }
    // Elements without content print nothing; a missing tmp folder is the
    // library's error.
    std::filesystem::remove_all("tmp");
    std::string log = report("<tool><label posx=\"9\"/><field/></tool>", &saved);
    EXPECT_FALSE(saved);
    // rfind from position 0 can only match at the start, so this asks whether the log begins with
    // the error.
    EXPECT_EQ(log.rfind("ERROR: error_no=", 0), 0u) << log;
}

TEST_F(CreatePDFTest, ASecondReportOverwritesTheFirst) {
    if (!havePoppler()) GTEST_SKIP() << "poppler-utils missing";
    report("<tool><label posx=\"9\" posy=\"9\">first report</label></tool>");
    report("<tool><label posx=\"9\" posy=\"9\">second report</label></tool>");
    // Finding the second text alone would not show that the first is gone.
    EXPECT_EQ(text().find("first report"), std::string::npos);
    EXPECT_NE(text().find("second report"), std::string::npos);
}

TEST_F(CreatePDFTest, WithoutALayoutTheActionAlertsAndWritesNothing) {
    std::filesystem::remove("layout/layout-order.xml");
    Ref<Q3ActionCreatePDF> action = Q3ActionCreatePDF::alloc();
    // The action takes its row as a number object and finds the layout by the sheet's name, so
    // removing that one file is enough to make it fail.
    action->perform(NSNumber::numberWithInt(0), matrix("order"));
    EXPECT_EQ(alerts,
              std::vector<std::string>{"Error: No layout scheme found for this form. Please "
                                       "use the report designer to create one."});
    EXPECT_FALSE(exists("tmp/report.pdf"));
}

TEST_F(CreatePDFTest, WithoutADesktopViewerTheReportIsWrittenAndTheUserTold) {
    // The offscreen platform opens no documents, like a desktop without a
    // viewer for PDF files.
    writeFile("layout/layout-order.xml", "<tool><label posx=\"9\" posy=\"9\">x</label></tool>");
    Ref<Q3ActionCreatePDF> action = Q3ActionCreatePDF::alloc();
    action->perform(NSNumber::numberWithInt(0), matrix("order"));
    EXPECT_TRUE(exists("tmp/report.pdf"));
    // The alert says where the report is and what to install.
    ASSERT_EQ(alerts.size(), 1u);
    std::string where = std::filesystem::current_path().string() + "/tmp/report.pdf";
    EXPECT_EQ(alerts[0], "Error: No PDF viewer found. The report is at " + where +
                             "; install a PDF viewer (for example evince) to open it.");
    // The status message names the report relative to the installation, while the alert gives the
    // full path.
    EXPECT_STREQ(Q3ActionWindow::lastMessage()->UTF8String(), "Report written to tmp/report.pdf");
}

// Midnight prints as the date alone, unlike the order's 09:07:03, which keeps its time. A missing
// value gives an empty string and not null, so the caller can use the result unchecked.
TEST(ReportValues, DatesPrintInTheirDisplayFormOtherValuesAsTheirText) {
    Ref<NSDate> midnight = NSDate::dateWithString(NSSTR("2024-01-02 00:00:00 +0100"));
    EXPECT_STREQ(Q3ActionCreatePDF::displayTextOfValue(midnight)->UTF8String(), "2.1.2024");
    EXPECT_STREQ(Q3ActionCreatePDF::displayTextOfValue(NSNumber::numberWithInt(42))->UTF8String(),
                 "42");
    EXPECT_STREQ(Q3ActionCreatePDF::displayTextOfValue(nullptr)->UTF8String(), "");
}

} // namespace
