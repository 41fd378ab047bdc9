/*
 * Checks how a workspace gets its sheets from the configuration text, from the compiled form
 * written beside it, or from a list parsed beforehand. The usual path is to write a text, open a
 * workspace so that the compiled form is written, then remove the text and open again, which
 * leaves the compiled form as the source. Other tests build just some of the sheets and compare
 * them with a full start, or feed in damaged input and look for one clear error. The installation
 * on disk is shared by all starts within a test, so the order of writing, opening and removing
 * matters.
 */
#include "WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSData.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "sheets/Q3TableDataSource.h"
#include "workspace/LXListParser.h"

#include <filesystem>
#include <fstream>
#include <map>

using namespace wstest;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the list, so comparing two results also compares the order of the sheets.
std::vector<std::string> namesOf(NSArray* sheets) {
    std::vector<std::string> names;
    for (NSObject* s : *sheets)
        names.push_back(as<Q3Sheet>(s)->name()->stdString());
    return names;
}

// The compiled configuration decoded as the workspace reads it.
Ref<NSDictionary> readCompiled() {
    // Decryption works in place, so it needs a mutable copy of the bytes read from the file.
    Ref<NSMutableData> bytes = Ref<NSMutableData>(as<NSMutableData>(
        NSData::dataWithContentsOfFile(NSSTR("conf/conf.qel"))->mutableCopy().get()));
    // This has to come before unarchiving, which can read only the decrypted bytes.
    bytes->decryptWithKey(Settings::fileKey());
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(bytes);
    return Ref<NSDictionary>(as<NSDictionary>(root.get()));
}

class ConfigurationTest : public WorkspaceFixture {};

TEST_F(ConfigurationTest, FixtureOpensWithSheetsInFileOrder) {
    Q3Workspace* ws = open();
    EXPECT_TRUE(ws->hasConfiguration());
    EXPECT_TRUE(ws->configurationErrors().empty());
    std::vector<std::string> expected = {"role",          "group",   "user", "contacts",
                                         "contacts_view", "message", "form", "formfield"};
    EXPECT_EQ(namesOf(ws->listOfSheets()), expected);
    // Equal counts show that the lookup by name holds as many sheets as the ordered list.
    EXPECT_EQ(ws->sheets()->count(), expected.size());
    EXPECT_EQ(ws->sheetNamed("contacts")->title()->stdString(), "Customer contacts");
}

TEST_F(ConfigurationTest, CompiledFormIsWrittenAndReadWhenTheTextIsGone) {
    open();
    ASSERT_TRUE(fs::exists("conf/conf.qel"));
    Ref<NSDictionary> compiled = readCompiled();
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(as<NSArray>(compiled->objectForStringKey("Workspace")));

    // Taken before the text is removed, as the result that the compiled form has to reproduce.
    std::vector<std::string> before = namesOf(workspace_->listOfSheets());
    fs::remove("conf/cro.qel");
    Q3Workspace* again = open();
    EXPECT_EQ(namesOf(again->listOfSheets()), before);
    EXPECT_TRUE(again->configurationErrors().empty());
}

// The first start compiles a and b, the second must replace them with c. With the text gone, the
// third start can show c only if the second one wrote the compiled form anew.
TEST_F(ConfigurationTest, CompiledFormFollowsTheTextAtEveryStart) {
    install().writeConfiguration("(((name a)) ((name b)))");
    open();
    install().writeConfiguration("(((name c)))");
    open();
    fs::remove("conf/cro.qel");
    EXPECT_EQ(namesOf(open()->listOfSheets()), std::vector<std::string>{"c"});
}

TEST_F(ConfigurationTest, AStartsOwnParseIsBuiltAndTheCompiledFormStillFollowsIt) {
    install().writeConfiguration("(((name a)) ((name b)))");
    open();
    install().writeConfiguration("(((name c)) ((name d)))");
    // Carries a list that was parsed outside the workspace, here from the same text that is on
    // disk.
    Q3Workspace::Prepared prepared;
    prepared.parsed = Ref<NSArray>(
        LXListParser::listParserWithString(S("(((name c)) ((name d)))"))->parse().get());
    // Released first because the assignment below would otherwise build the new workspace while
    // the old one still exists on the same files.
    workspace_ = nullptr;
    workspace_ =
        Q3Workspace::workspaceWithFile_userInfo_only(NSSTR("conf/cro.qel"), info_, {"c"}, prepared);
    EXPECT_EQ(namesOf(workspace_->listOfSheets()), std::vector<std::string>{"c"});
    fs::remove("conf/cro.qel");
    // Only c was built in the start before, yet the compiled form must hold the whole list, so c
    // and d both come back.
    EXPECT_EQ(namesOf(open()->listOfSheets()), (std::vector<std::string>{"c", "d"}));
}

// Row order of every built sheet and what each table shows, by record id.
std::map<std::string, std::vector<std::string>> rowsOfSheets(Q3Workspace* ws) {
    std::map<std::string, std::vector<std::string>> rows;
    for (NSObject* item : *ws->listOfSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        std::vector<std::string>& ids = rows[sheet->name()->stdString()];
        for (int row = 0; row < sheet->matrix()->numberOfRows(); ++row)
            ids.push_back(text(sheet->matrix()->valueInRow_column(row, S("__recordId"))));
        // The matrix gives the stored rows and the table gives the rows displayed, which may be
        // fewer or in another order; they are kept under separate keys such as "contacts" and
        // "contacts shown".
        Q3TableDataSource* table = sheet->tableDataSource();
        std::vector<std::string>& shown = rows[sheet->name()->stdString() + " shown"];
        for (int row = 0; row < table->numberOfRowsInTableView(nullptr); ++row)
            shown.push_back(text(table->cellValue_row(S("__recordId"), row)));
    }
    return rows;
}

TEST_F(ConfigurationTest, ACommandsSheetsHoldWhatAFullStartGivesThem) {
    Q3Workspace* ws = open();
    const char* statuses[] = {"open", "closed", "busy"};
    // Multiplying by 7 modulo 30 gives 30 different names in mixed order (0, 7, 14, 21, 28, 5 and
    // so on), so sorting by name differs from the order of insertion. The statuses take turns, ten
    // records each.
    for (int i = 0; i < 30; ++i)
        putRecord(ws, "contacts", "c" + std::to_string(i),
                  {{"name", ("Name " + std::to_string(i * 7 % 30)).c_str()},
                   {"status", statuses[i % 3]}});
    putRecord(ws, "message", "m1", {{"whom", "user-jan"}});
    // Read from a fresh start, so both sides of the comparison come from stored files and not from
    // the edits above.
    std::map<std::string, std::vector<std::string>> full = rowsOfSheets(open());
    workspace_ = nullptr;
    workspace_ = Q3Workspace::workspaceWithFile_userInfo_only(NSSTR("conf/cro.qel"), info_,
                                                              {"contacts_view"});
    std::map<std::string, std::vector<std::string>> some = rowsOfSheets(workspace_.get());
    // The message sheet has a stored record but was not asked for, so it must not be built. The
    // sheets compared below are expected although only the view was named.
    EXPECT_EQ(some.count("message"), 0u);
    for (const char* name : {"contacts", "contacts_view", "user", "group", "role"})
        for (std::string key : {std::string(name), std::string(name) + " shown"}) {
            // Needed beside the comparison: operator[] creates an empty list for a key that is
            // absent, and two empty lists would count as equal.
            EXPECT_FALSE(full[key].empty()) << key;
            EXPECT_EQ(some[key], full[key]) << key;
        }
    // The 30 contacts fall ten to a status, so 20 is what two of the three statuses come to.
    EXPECT_EQ(some["contacts_view shown"].size(), 20u);
}

TEST_F(ConfigurationTest, CommentsAreListsStartingWithTheWordHash) {
    // The first and third entries are comments as a whole, while in the second only the inner list
    // is one, so "kept" remains. Text after the closing parenthesis of the outer list is ignored,
    // even when it is unbalanced.
    install().writeConfiguration("((# a comment (name hidden)) ((#note) (name kept)) (# (x)))"
                                 " trailing text (is ignored");
    Q3Workspace* ws = open();
    EXPECT_EQ(namesOf(ws->listOfSheets()), std::vector<std::string>{"kept"});
    EXPECT_TRUE(ws->configurationErrors().empty());

    // A configuration of nothing but comments is a valid one without sheets.
    install().writeConfiguration("((# only) (# comments))");
    EXPECT_EQ(open()->listOfSheets()->count(), 0u);
}

// Two sheets of one name would be two writers of the same files.
TEST_F(ConfigurationTest, ASecondSheetOfANameIsAConfigurationErrorAndIsNotMade) {
    install().writeConfiguration("(((name a labelled (First))) ((name a labelled (Second))))");
    testing::internal::CaptureStdout();
    Q3Workspace* ws = open();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ws->listOfSheets()->count(), 1u);
    // The first entry keeps the name; the second neither replaces it nor changes its title.
    EXPECT_EQ(ws->sheetNamed("a")->title()->stdString(), "First");
    ASSERT_EQ(ws->configurationErrors().size(), 1u) << log;
    const std::string& error = ws->configurationErrors().front();
    EXPECT_NE(error.find("sheet 'a': entry (name a labelled (Second)): a sheet of this name "
                         "exists already"),
              std::string::npos)
        << error;
}

// One damaged or absent configuration with the error it must lead to. hasConfiguration is true
// where the list itself could be read and just an entry in it is wrong.
struct BadConfiguration {
    const char* name;
    const char* text;     // nothing: no conf/cro.qel at all
    const char* compiled; // bytes of conf/conf.qel, or nothing
    const char* expectedInError;
    bool hasConfiguration;
};

class BadConfigurationTest : public WorkspaceFixture,
                             public ::testing::WithParamInterface<BadConfiguration> {};

TEST_P(BadConfigurationTest, IsOneClearErrorAndNoCrash) {
    const BadConfiguration& c = GetParam();
    // Removed first, so a case without text really starts without the file that the fixture
    // provides.
    fs::remove("conf/cro.qel");
    if (c.text) install().writeConfiguration(c.text);
    // The stream writes up to the terminating zero, so the bytes of a case cannot contain a zero
    // themselves.
    if (c.compiled) std::ofstream("conf/conf.qel", std::ios::binary) << c.compiled;
    testing::internal::CaptureStdout();
    Q3Workspace* ws = open();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ws->hasConfiguration(), c.hasConfiguration);
    ASSERT_FALSE(ws->configurationErrors().empty()) << log;
    const std::string& first = ws->configurationErrors().front();
    EXPECT_NE(first.find(c.expectedInError), std::string::npos) << first;
    EXPECT_NE(log.find(first), std::string::npos) << "the error is logged: " << log;
}

// In the damaged bytes the escape \x02 ends at the "g", which is no hexadecimal digit; a following
// letter from a to f would be taken into the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigurationTest,
    ::testing::Values(
        BadConfiguration{"Unbalanced", "(((name a) (field x as string)", nullptr,
                         "conf/cro.qel: does not parse", false},
        BadConfiguration{"NotAList", "(((name a)) stray)", nullptr,
                         "conf/cro.qel: entry stray: is not a sheet list", true},
        BadConfiguration{"MissingReferencedSheet", "(((name a) (field b as reference nosuch (x))))",
                         nullptr,
                         "sheet 'a': entry (b reference nosuch (x)): reference to a missing "
                         "sheet 'nosuch'",
                         true},
        BadConfiguration{"NoFiles", nullptr, nullptr, "missing", false},
        BadConfiguration{"DamagedCompiled", nullptr, "\x01\x02garbage", "does not decode", false}),
    [](const auto& info) { return info.param.name; });

// The toolkit, the transceiver and the thread starter call these by name.
TEST_F(ConfigurationTest, OperationsCalledByNameAreRegistered) {
    Q3Workspace* ws = open();
    // Selectors are looked up by text, so a method left out of the registration would still
    // compile and fail only when called.
    for (const char* name : {"menuFileQuit:", "menuIMCompose:", "processDelta:", "runDataServer"})
        EXPECT_TRUE(ws->respondsToSelector(SelectorFromString(S(name)))) << name;
}

TEST_F(ConfigurationTest, TextThatDoesNotParseStillWritesTheCompiledFormWithoutItsList) {
    // One closing parenthesis is missing, so there is no list to store.
    install().writeConfiguration("((name a)");
    EXPECT_EQ(open()->listOfSheets()->count(), 0u);
    Ref<NSDictionary> compiled = readCompiled();
    ASSERT_TRUE(compiled);
    // The compiled file must decode to a dictionary, but one without the list under "Workspace".
    EXPECT_EQ(compiled->objectForStringKey("Workspace"), nullptr);
}

} // namespace
