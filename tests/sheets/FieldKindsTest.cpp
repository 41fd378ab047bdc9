// Field kinds: what a declaration reads, what each kind makes of a value
// given as text, when a "notempty" rule fails, the value a new record
// starts from, and what a reference shows in each use.
#include "SheetsTestSupport.h"

#include "foundation/NSDate.h"
#include "foundation/NSNull.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3ReferenceKind.h"

#include <optional>

using namespace sheetstest;

namespace {

// A list as the configuration writes it: (a b (c d)).
std::string listText(NSObject* item) {
    // Anything but an array ends the recursion as its plain text. Past the first element, out is
    // longer than the opening bracket, which is what puts a blank before each further one.
    auto* list = as<NSArray>(item);
    if (!list) return text(item);
    std::string out = "(";
    for (NSObject* o : *list)
        out += (out.size() > 1 ? " " : "") + listText(o);
    return out + ")";
}

// The word that opens a declaration decides the location: field gives Table, formfield gives Form
// and hiddenfield gives Hidden. The order of the fields of things matters too, because the first
// test compares them by index.
constexpr const char* kSheets = R"(
 ((name people) (field firstName as string) (field lastName as string))
 ((name things)
  (field title as string)
  (formfield note as multiline)
  (hiddenfield due as datepicker)
  (field when as datetimepicker)
  (field size as enum (small (extra large)))
  (field owner as reference people (firstName lastName))
  (field team as multireference people (firstName - lastName)))
)";

// Gives each test its own workspace opened from kSheets. Records go into people, and the fields
// under test belong to things, whose owner and team refer to people.
class FieldKindsTest : public testing::Test {
protected:
    void SetUp() override {
        ws_ = openWorkspace(kSheets);
        things_ = sheetNamed(ws_, "things");
        people_ = sheetNamed(ws_, "people")->matrix();
        // A fatal failure in SetUp keeps the test body from running, so the tests use things_
        // without checking it again.
        ASSERT_NE(things_, nullptr);
    }
    // The name must be one declared for things in kSheets, as the result is dereferenced. The
    // reference points at the sheet's own definition, not at a copy.
    const Q3FieldDefinition& field(const char* name) {
        const Q3FieldDefinition* definition = things_->definitionOfField(S(name));
        EXPECT_NE(definition, nullptr) << name;
        return *definition;
    }

    // Members are destroyed in reverse order, so declaring dir_ first makes it outlive the
    // workspace.
    Workdir dir_;
    Ref<Q3Workspace> ws_;
    // Plain pointers obtained through ws_, which the fixture holds for as long as the tests use
    // them.
    Q3Sheet* things_ = nullptr;
    Q3Matrix* people_ = nullptr;
};

TEST_F(FieldKindsTest, DeclarationsReadOnceIntoDefinitions) {
    using Kind = Q3FieldDefinition::Kind;
    using Location = Q3FieldDefinition::Location;
    // One row per field of things, in the order of declaration.
    struct Case {
        const char* name;
        Kind kind;
        Location location;
        const char* positional;
    } cases[] = {
        {"title", Kind::String, Location::Table, "(title string)"},
        {"note", Kind::Multiline, Location::Form, "(note multiline)"},
        {"due", Kind::Date, Location::Hidden, "(due datepicker)"},
        {"when", Kind::DateTime, Location::Table, "(when datetimepicker)"},
        {"size", Kind::Enum, Location::Table, "(size enum (small (extra large)))"},
        {"owner", Kind::Reference, Location::Table,
         "(owner reference people (firstName lastName))"},
        {"team", Kind::MultiReference, Location::Table,
         "(team multireference people (firstName - lastName))"},
    };
    // Fatal on purpose: the loop indexes both lists with the same i, so their lengths must agree
    // first.
    ASSERT_EQ(things_->fieldDefinitions().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Q3FieldDefinition& f = things_->fieldDefinitions()[i];
        EXPECT_EQ(text(f.name()), c.name);
        EXPECT_EQ(f.kind(), c.kind) << c.name;
        EXPECT_EQ(f.location(), c.location) << c.name;
        // The positional list the stored formats know stays as it was.
        EXPECT_EQ(listText(f.positionalList()), c.positional) << c.name;
        // Every kind is registered under its own word.
        EXPECT_EQ(Q3FieldKind::named(f.kindWord()), &f.behaviour()) << c.name;
        // Addresses are compared, not contents: looking a kind up by its word, by its enum value
        // or through the definition must lead to one and the same object.
        EXPECT_EQ(&Q3FieldKind::of(c.kind), &f.behaviour()) << c.name;
    }
    EXPECT_EQ(Q3FieldKind::named("memo"), nullptr);
    EXPECT_EQ(Q3FieldKind::named("String"), nullptr) << "kinds are compared exactly";
    EXPECT_EQ(text(field("owner").referencedSheet()), "people");
    EXPECT_FALSE(field("size").isReference());
}

TEST_F(FieldKindsTest, ValuesGivenAsTextAreCheckedByKind) {
    // The ids returned here are what a reference field takes as its text. The owner row shows that
    // blanks around an id are dropped, and the team row that two ids keep their given order while
    // the double blank between them becomes one.
    Ref<NSString> eva = addRecord(people_, {{"firstName", "Eva"}});
    Ref<NSString> jan = addRecord(people_, {{"firstName", "Jan"}});
    struct Case {
        const char* field;
        std::string given;
        // Three outcomes share this column: no value means refused, "<null>" stands for the NSNull
        // a blank date turns into, and anything else is the text of the result. A date given
        // without a time reads as midnight, so 2008-05-05 becomes 2008-05-05 00:00:00.
        std::optional<std::string> written; // none: refused
        const char* problem;                // part of the reason
    } cases[] = {
        {"title", "  as typed ", "  as typed ", ""},
        {"size", "small", "small", ""},
        {"size", "extra large", "extra large", ""}, // a value of several words
        {"size", "extra", std::nullopt, "'extra' is not a value of field 'size'"},
        {"size", "", "", ""},
        {"size", "huge", std::nullopt, "'huge' is not a value of field 'size'"},
        {"due", "2008-05-05", "2008-05-05 00:00:00 +0100", ""},
        {"when", "2008-05-05 09:07:03", "2008-05-05 09:07:03 +0100", ""},
        {"when", "   ", "<null>", ""},
        {"when", "May 5", std::nullopt, "'May 5' is not a date of the form"},
        {"owner", " " + text(eva) + " ", text(eva), ""},
        {"owner", text(eva) + " " + text(jan), std::nullopt, "field 'owner' takes one record"},
        {"owner", "nobody", std::nullopt, "no record 'nobody' for field 'owner'"},
        {"team", text(jan) + "  " + text(eva), text(jan) + " " + text(eva), ""},
    };
    for (const Case& c : cases) {
        std::string problem;
        const Q3FieldDefinition& f = field(c.field);
        Ref<NSObject> written = f.behaviour().valueOfGiven(f, S(c.given), ws_->sheets(), &problem);
        SCOPED_TRACE(std::string(c.field) + " <- '" + c.given + "'");
        // A refusal is a null result together with a reason. The reason is searched for a part of
        // it, so a row need not spell out the whole message.
        if (!c.written) {
            EXPECT_EQ(written, nullptr);
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        ASSERT_NE(written, nullptr) << problem;
        std::string shown = written.get() == NSNull::null() ? "<null>" : text(written);
        EXPECT_EQ(shown, *c.written);
        // The text comparison above would also pass for a string that reads the same, so the type
        // is checked separately.
        if (f.kind() == Q3FieldDefinition::Kind::Date) {
            EXPECT_NE(as<NSDate>(written.get()), nullptr);
        }
    }
    // Only the date kinds take anything but a text.
    std::string problem;
    const Q3FieldDefinition& title = field("title");
    EXPECT_EQ(title.behaviour().valueOfGiven(title, NSDate::date(), ws_->sheets(), &problem),
              nullptr);
    EXPECT_EQ(problem, "field 'title' takes a text");
}

TEST_F(FieldKindsTest, NotEmptyAndNewValuesFollowTheKind) {
    struct Case {
        const char* field;
        const char* value; // nullptr: no value
        // The same value can count differently depending on this flag: an empty size is empty when
        // fillable and not empty otherwise. A missing title is empty even when it is not fillable.
        bool fillable;
        bool empty;
    } cases[] = {
        {"title", " \t", true, true},    {"title", "x", true, false},
        {"title", nullptr, false, true}, // a text nobody can fill is empty
        {"size", "", true, true},        {"size", "", false, false},
        {"owner", nullptr, true, true},  {"owner", "", false, false},
        {"team", "", true, false}, // never empty
        {"when", nullptr, true, false},
    };
    for (const Case& c : cases) {
        const Q3FieldDefinition& f = field(c.field);
        // A null Ref stands for a missing value, which is a different input from an empty string.
        Ref<NSString> value = c.value ? S(c.value) : Ref<NSString>();
        EXPECT_EQ(f.behaviour().isEmpty(value, c.fillable), c.empty)
            << c.field << " '" << (c.value ? c.value : "<none>") << "' " << c.fillable;
    }

    // A default is used if the kind accepts it: "small" is one of the values of size and stays,
    // while "huge" is not and gives an empty text. A reference starts empty even with a default
    // configured.
    struct Start {
        const char* field;
        const char* configured; // nullptr: no default
        const char* start;      // nullptr: no value
    } starts[] = {
        {"title", "hello", "hello"},       {"title", nullptr, ""},
        {"size", "small", "small"},        {"size", "huge", ""},
        {"size", "extra large", "extra large"},
        {"owner", "someone", ""},          {"when", nullptr, nullptr},
        {"due", "2008-05-05", "5.5.2008"},
    };
    for (const Start& s : starts) {
        const Q3FieldDefinition& f = field(s.field);
        Ref<NSString> configured = s.configured ? S(s.configured) : Ref<NSString>();
        Ref<NSObject> start = f.behaviour().newValue(f, configured);
        // A kind may start from nothing, a date or a text. The date goes through qelDescription,
        // which turns 2008-05-05 into 5.5.2008.
        std::string shown = !start ? "<none>"
                            : as<NSDate>(start.get())
                                ? as<NSDate>(start.get())->qelDescription()->stdString()
                                : text(start);
        EXPECT_EQ(shown, s.start ? s.start : "<none>") << s.field;
    }
}

// The three answers a reference gives, each where it is written: cells
// leave out what is gone, sorting and the report mark it "???", the
// export writes "NULL" per display field.
TEST_F(FieldKindsTest, WhatAReferenceShowsInEachUse) {
    Ref<NSString> eva = addRecord(people_, {{"firstName", "Eva"}, {"lastName", "Zelena"}});
    // Without a lastName, Jan shows that a missing display field differs from a missing record:
    // cells and sorting print the field's name, "Jan lastName", while the export writes "Jan;
    // NULL".
    Ref<NSString> jan = addRecord(people_, {{"firstName", "Jan"}});
    using Use = Q3FieldKind::Use;
    struct Case {
        const char* field;
        std::string value;
        // For team, cells join the records with "; " and skip the ones that are gone.
        const char* cell;
        const char* sorted;
        // The export writes one entry per item of the display list. The "-" of team is such an
        // item and matches no field, so Eva gives "Eva; NULL; Zelena", and a record that is gone
        // gives three NULLs.
        const char* exported;
    } cases[] = {
        {"owner", text(eva), "Eva Zelena", "Eva Zelena", "Eva; Zelena"},
        {"owner", text(jan), "Jan lastName", "Jan lastName", "Jan; NULL"},
        {"owner", "gone", "", "???", "NULL; NULL"},
        {"owner", "", "", "???", "NULL; NULL"},
        {"team", text(eva) + " " + text(jan), "Eva - Zelena; Jan - lastName",
         "Eva - Zelena Jan - lastName", "Eva; NULL; Zelena; Jan; NULL; NULL"},
        {"team", "gone " + text(jan), "Jan - lastName", "???", "NULL; NULL; NULL; Jan; NULL; NULL"},
    };
    for (const Case& c : cases) {
        const Q3FieldDefinition& f = field(c.field);
        SCOPED_TRACE(std::string(c.field) + " '" + c.value + "'");
        testing::internal::CaptureStdout();
        std::string sorted =
            text(Q3ReferenceKind::shownText(f, S(c.value), ws_->sheets(), Use::SortAndPrint));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sorted, c.sorted);
        EXPECT_EQ(log.find("##### " + std::string(f.kindWord())) != std::string::npos,
                  sorted == "???")
            << log;
        EXPECT_EQ(text(Q3ReferenceKind::shownText(f, S(c.value), ws_->sheets(), Use::Cell)),
                  c.cell);
        EXPECT_EQ(text(Q3ReferenceKind::shownText(f, S(c.value), ws_->sheets(), Use::Export)),
                  c.exported);
        // The table, the matrix (sorting, the report) and the export ask the same function.
        EXPECT_EQ(text(things_->tableDataSource()->resolveValue_forField(S(c.value), f.name())),
                  c.cell);
        // Captured to keep the expected log lines out of the test output; the text itself is
        // dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(text(things_->matrix()->resolveValue_forField(S(c.value), f.name())), sorted);
        (void)testing::internal::GetCapturedStdout();
    }
    // Values of other kinds show as they are.
    const Q3FieldDefinition& title = field("title");
    Ref<NSString> plain = S("gone");
    // Compares pointers, so the very object passed in has to come back, not an equal copy.
    EXPECT_EQ(title.behaviour().shownValue(title, plain, ws_->sheets(), Use::Export).get(),
              plain.get());
}

} // namespace
