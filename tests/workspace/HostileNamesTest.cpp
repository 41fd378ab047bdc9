// Sheet names from the configuration and from released forms (which arrive
// from peers) become file names: anything but a word is a configuration
// error, no sheet is made and nothing is created, least of all outside the
// installation.
#include "WorkspaceTestSupport.h"

#include "foundation/NSArray.h"

#include <unistd.h>

#include <filesystem>

using namespace wstest;
namespace fs = std::filesystem;

namespace {

// The label names the test case, because the name itself may hold characters that a test name
// cannot.
struct HostileName {
    const char* label;
    std::string name;
    bool writable; // one word of the configuration text (no blank, not empty)
};

// GoogleTest finds this through the namespace of the type and uses it to print the parameter, so
// raw control characters stay out of the test output.
void PrintTo(const HostileName& name, std::ostream* out) {
    *out << name.label;
}

std::vector<HostileName> hostileNames() {
    // The process id makes it unlikely that a file from another run has the same name, which would
    // make the checks for absent files fail.
    const std::string mark = "planted" + std::to_string(::getpid());
    return {
        {"ParentFolders", "../../" + mark, true},
        {"Subfolder", "a/" + mark, true},
        {"Absolute", "/tmp/" + mark, true},
        {"DotDot", "..", true},
        {"Dot", mark + ".x", true},
        {"DivisionSlash", mark + "\xE2\x88\x95x", true},
        {"Control", mark + "\x01", true},
        {"LineBreak", mark + "\nforged log line", false},
        {"Blank", "with " + mark, false},
        {"Empty", "", false},
    };
}

// Leaves out the names with a line break or a blank and the empty one, since each of them would be
// read as something other than one word. Seven of the ten remain.
std::vector<HostileName> configurationNames() {
    std::vector<HostileName> out;
    for (const HostileName& n : hostileNames())
        if (n.writable) out.push_back(n);
    return out;
}

// Holds the checks common to both sources of names, so a refused name is judged alike whether it
// comes from the text or from a form.
class HostileNamesTest : public WorkspaceFixture,
                         public ::testing::WithParamInterface<HostileName> {
protected:
    // Every file the name could have made, as the programs would name it.
    std::vector<fs::path> targets(const std::string& name) const {
        std::vector<fs::path> out;
        for (const char* pattern :
             {"data/%.qci", "data/%.qcd", "data/%.qcj", "layout/layout-%.xml"}) {
            std::string relative = pattern;
            relative.replace(relative.find('%'), 1, name);
            // Resolves ".." by text alone, without needing the folders to exist. Under an
            // installation /t/i the name "../../p" gives /t/p.qci, outside of it, while "/tmp/p"
            // gives /t/i/data/tmp/p.qci.
            out.push_back((install_->path() / relative).lexically_normal());
        }
        return out;
    }
    // Checks the list, the lookup by name, the error and the disk. entryText is the entry as it
    // was written, before control characters are replaced.
    void expectRefusedAndNothingMade(Q3Workspace* ws, const std::string& entryText) {
        const std::string& name = GetParam().name;
        for (NSObject* item : *ws->listOfSheets())
            EXPECT_NE(as<Q3Sheet>(item)->name()->stdString(), name);
        EXPECT_FALSE(ws->sheets()->objectForKey(S(name)));
        // The error shows control characters as "?", so it stays one line.
        std::string shown = entryText;
        // The cast matters where char is signed: bytes such as 0xE2 would be negative there and be
        // replaced too, although the error shows them unchanged.
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        bool reported = false;
        for (const std::string& error : ws->configurationErrors()) {
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            // Both parts must stand in the same error, so two unrelated errors cannot add up to a
            // match.
            reported = reported || (error.find(shown) != std::string::npos &&
                                    error.find("no sheet made") != std::string::npos);
        }
        EXPECT_TRUE(reported) << "no error names " << shown;
        for (const fs::path& target : targets(name))
            EXPECT_FALSE(fs::exists(target)) << target;
    }
};

// Separate from the form tests because each suite is given its own list of names.
class HostileConfigurationNamesTest : public HostileNamesTest {};

TEST_P(HostileConfigurationNamesTest, AreAnErrorAndMakeNoFiles) {
    const std::string& name = GetParam().name;
    // The hostile sheet comes first, so the check for "good" shows that the refusal does not stop
    // the entries after it.
    install().writeConfiguration("(((name " + name + ") (field a as string)) ((name good)))");
    Q3Workspace* ws = open();
    expectRefusedAndNothingMade(ws, "entry (name " + name + ")");
    // The sound sheet beside it is made as ever.
    EXPECT_TRUE(ws->sheetNamed("good"));
}

// Here the name is a field of a stored record and passes through no parser, so blanks, line breaks
// and the empty name can be tried too.
class HostileReleasedFormNamesTest : public HostileNamesTest {};

TEST_P(HostileReleasedFormNamesTest, AreAnErrorAndMakeNoFiles) {
    const std::string& name = GetParam().name;
    // The records are written before open(), since released forms are turned into sheets during
    // the start.
    install().addRecords("data/form", {record({{"__recordId", "f-hostile"},
                                               {"name", name.c_str()},
                                               {"label", "Planted"},
                                               {"source", ""},
                                               {"status", "released"}}),
                                       record({{"__recordId", "f-good"},
                                               {"name", "good"},
                                               {"label", "Good"},
                                               {"source", ""},
                                               {"status", "released"}})});
    Q3Workspace* ws = open();
    // For a form the error shows an entry made from the record, in which the label "Planted"
    // appears as the title.
    expectRefusedAndNothingMade(ws, "entry (name " + name + " labelled (Planted))");
    EXPECT_TRUE(ws->sheetNamed("good"));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileConfigurationNamesTest,
                         ::testing::ValuesIn(configurationNames()),
                         [](const auto& info) { return std::string(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Names, HostileReleasedFormNamesTest, ::testing::ValuesIn(hostileNames()),
                         [](const auto& info) { return std::string(info.param.label); });

// A peer's form named like a configured sheet would open that sheet's files
// a second time.
TEST_F(WorkspaceFixture, AReleasedFormNamedLikeAConfiguredSheetIsAnError) {
    // The label differs from the configured title, so the title tells which of the two sheets was
    // made.
    install().addRecords("data/form", {record({{"__recordId", "f-contacts"},
                                               {"name", "contacts"},
                                               {"label", "Shadow"},
                                               {"source", ""},
                                               {"status", "released"}})});
    Q3Workspace* ws = open();
    Q3Sheet* contacts = ws->sheetNamed("contacts");
    ASSERT_TRUE(contacts);
    EXPECT_EQ(contacts->title()->stdString(), "Customer contacts");
    // Counted over the list, because a lookup by name returns one sheet even if two had the name.
    size_t named = 0;
    for (NSObject* item : *ws->listOfSheets())
        named += as<Q3Sheet>(item)->name()->stdString() == "contacts";
    EXPECT_EQ(named, 1u);
    ASSERT_EQ(ws->configurationErrors().size(), 1u);
    EXPECT_NE(ws->configurationErrors().front().find(
                  "entry (name contacts labelled (Shadow)): a sheet of this name exists already"),
              std::string::npos)
        << ws->configurationErrors().front();
}

// The names the configurations use stay valid, letters beyond ASCII too.
TEST_F(WorkspaceFixture, WordsWithLettersDigitsUnderscoresAndDashesMakeSheets) {
    // The bytes C3 BC are the UTF-8 form of a single letter; the escape ends before the "n", which
    // is no hexadecimal digit.
    install().writeConfiguration("(((name \xC3\xBCnits)) ((name open_contacts-2)) ((name r2d2)))");
    Q3Workspace* ws = open();
    EXPECT_TRUE(ws->configurationErrors().empty());
    EXPECT_EQ(ws->listOfSheets()->count(), 3u);
    EXPECT_TRUE(ws->sheetNamed("\xC3\xBCnits"));
    // Without a label the name itself serves as the title, with its bytes unchanged.
    EXPECT_EQ(ws->sheetNamed("\xC3\xBCnits")->title()->stdString(), "\xC3\xBCnits");
}

} // namespace
