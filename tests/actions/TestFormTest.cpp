// The test form: the sheet list a form record becomes, the sheet built from
// it, and trying a form in a window of its own.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionTestForm.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSWindow.h"

#include <QWidget>

namespace {

using namespace actiontest;

// Forms are themselves records: a form record holds the heading data, and formfield records point
// to it through their form field. Values such as order and required are plain strings here, which
// decides how they compare.
const char* kConfiguration = R"((
 ((name role) (field name as string))
 ((name customers) (field name as string) (field city as string))
 ((name form) (field name as string) (field label as string) (field source as string)
  (field status as string) (field readers as string) (field updaters as string)
  (field removers as string))
 ((name formfield) (field form as string) (field order as string) (field name as string)
  (field label as string) (field type as string) (field location as string)
  (field required as string) (field default as string) (field parameters as string)
  (field tooltip as string))
))";

// The list in the configuration's own syntax: words as they are, the empty
// text as "", sub-lists in parentheses.
std::string listText(NSObject* object) {
    // Sub-lists are rendered by recursion. Spaces inside a text are not marked, so one text "L
    // title" and two texts "L" and "title" print alike.
    if (auto* list = as<NSArray>(object)) {
        std::string out = "(";
        bool first = true;
        for (NSObject* item : *list) {
            if (!first) out += ' ';
            first = false;
            out += listText(item);
        }
        return out + ")";
    }
    // A null item prints as <nil> and an empty text as two quotes, so a failed comparison tells
    // the two apart.
    std::string text = object ? object->description()->stdString() : "<nil>";
    return text.empty() ? "\"\"" : text;
}

class TestFormTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        ASSERT_TRUE(openWorkspace(kConfiguration));
        // The tests below add records to these sheets, so a missing one stops the set-up here
        // instead of failing later in a less obvious place.
        ASSERT_TRUE(matrix("form") && matrix("formfield") && matrix("role"));
        // The returned record ids are kept because forms name their roles by id, while the
        // rendered restrictions show the role names.
        sales = addRecord("role", {{"name", S("Sales")}});
        office = addRecord("role", {{"name", S("Back office")}});
        // The only customer record; the test of a form with a source expects to find exactly this
        // row.
        addRecord("customers", {{"name", S("Acme")}, {"city", S("Brno")}});
    }
    // Returns the new record's id, which addField and rowOf take. An empty source makes a form
    // with records of its own, and a sheet name makes it show that sheet's records.
    Ref<NSString> addForm(const char* name, const char* source, const Fields& more = {}) {
        Fields fields = {{"name", S(name)}, {"label", S("Customer visit")}, {"source", S(source)}};
        fields.insert(fields.end(), more.begin(), more.end());
        return addRecord("form", fields);
    }
    void addField(NSString* form, const char* order, const char* name, const char* type,
                  const Fields& more = {}) {
        Fields fields = {
            {"form", Ref<NSObject>(form)},          {"order", S(order)}, {"name", S(name)},
            {"label", S(std::string("L ") + name)}, {"type", S(type)},   {"location", S("both")}};
        // The extras come after the defaults and may repeat a name. The notes field relies on
        // this: its later location "form" has to win over "both".
        fields.insert(fields.end(), more.begin(), more.end());
        addRecord("formfield", fields);
    }
    // Looks the row up afresh, since a row number can change when the form records are sorted
    // again; the record id stays the same.
    int rowOf(NSString* form) { return matrix("form")->rowForRecordId(form); }

    Ref<NSString> sales, office;
};

TEST_F(TestFormTest, AFormRecordBecomesASheetListInTheSheetVocabulary) {
    // The two spaces between the reader ids must not produce an empty role: the result is one read
    // entry for Sales and one for Back office. The unknown remover still gives a remove entry,
    // with nothing in its parentheses, so the restriction is not dropped.
    Ref<NSString> visit = addForm("visit", "",
                                  {{"readers", S(sales->stdString() + "  " + office->stdString())},
                                   {"updaters", S(sales->stdString())},
                                   {"removers", S("no-such-role")}});
    Ref<NSString> other = addForm("other", "");
    addField(visit, "2", "when", "datepicker");
    // Orders compare as text, so "10" comes after "1" and before "2", and notes is expected
    // between title and when. The location "form" turns its entry from field into formfield.
    addField(visit, "10", "notes", "multiline", {{"location", S("form")}});
    addField(visit, "1", "title", "string",
             {{"required", S("yes")}, {"tooltip", S("Who was there")}, {"default", S("n/a")}});
    // Shares order "1" with title but belongs to the other form, so it must not show up in the
    // list for visit.
    addField(other, "1", "foreign", "string");
    // The choices are split at the commas and trimmed, giving a, b and c.
    addField(visit, "3", "kind", "enumeration", {{"parameters", S(" a , b ,c")}});
    // The part before the colon is the sheet referred to and the rest are its fields. Extra spaces
    // around the names are ignored, so this gives customers with name and city.
    addField(visit, "4", "customer", "reference", {{"parameters", S("customers: name  city")}});
    addField(visit, "5", "others", "multireference", {{"parameters", S("customers:name")}});
    // The type memo gives no field entry, yet the required flag still gives its validate entry.
    // The empty tooltip gives no entry.
    addField(visit, "6", "memo", "memo", {{"required", S("yes")}, {"tooltip", S("")}});
    addField(visit, "6", "same", "string"); // equal order: kept after memo

    Ref<NSMutableArray> list =
        Q3ActionTestForm::sheetListForRow_matrix(rowOf(visit), matrix("form"));
    ASSERT_TRUE(list);
    std::vector<std::string> entries;
    for (NSObject* entry : *list)
        entries.push_back(listText(entry));
    // The order is part of what is checked: source and name first, then the fields, each followed
    // by its own validate, tooltip and default entries, then the restrictions and finally the
    // actions. A datepicker is expected as datetimepicker and an enumeration as enum.
    const std::vector<std::string> expected = {
        "(_source \"\")",
        "(name visit labelled (Customer visit))",
        "(field (title labelled L title) as string)",
        "(validate title notempty)",
        "(tooltip title Who was there)",
        "(default title n/a)",
        "(formfield (notes labelled L notes) as multiline)",
        "(field (when labelled L when) as datetimepicker)",
        "(field (kind labelled L kind) as enum (a b c))",
        "(field (customer labelled L customer) as reference customers (name city))",
        "(field (others labelled L others) as multireference customers (name))",
        "(validate memo notempty)",
        "(field (same labelled L same) as string)",
        "(restrict read (Sales))",
        "(restrict read (Back office))",
        "(restrict update (Sales))",
        "(restrict remove ())",
        "(action (Report designer) Q3ActionOpenReportDesigner perform)",
        "(action (Open as PDF) Q3ActionCreatePDF perform)",
        "(actionright (Open as PDF) read)",
    };
    EXPECT_EQ(entries, expected);
    // A row past the forms, or a form without a name, renders nothing.
    EXPECT_FALSE(Q3ActionTestForm::sheetListForRow_matrix(99, matrix("form")));
    // This record does exist, so here it is the missing name and not the row number that makes the
    // result null.
    Ref<NSString> unnamed = addRecord("form", {{"label", S("x")}});
    EXPECT_FALSE(Q3ActionTestForm::sheetListForRow_matrix(rowOf(unnamed), matrix("form")));
}

TEST_F(TestFormTest, RenderingBuildsASheetWithEveryFieldKind) {
    Ref<NSString> visit = addForm("visit", "");
    addField(visit, "1", "title", "string", {{"required", S("yes")}});
    addField(visit, "2", "notes", "multiline");
    addField(visit, "3", "when", "datepicker");
    addField(visit, "4", "kind", "enumeration", {{"parameters", S("a,b")}});
    addField(visit, "5", "customer", "reference", {{"parameters", S("customers:name city")}});
    addField(visit, "6", "others", "multireference", {{"parameters", S("customers:name")}});
    Ref<Q3ActionTestForm> action = Q3ActionTestForm::alloc();
    // Goes one step further than the list test: the form's list is turned into a real sheet, whose
    // properties are checked below.
    Ref<Q3Sheet> rendered = action->render(NSNumber::numberWithInt(rowOf(visit)), matrix("form"));
    ASSERT_TRUE(rendered);
    EXPECT_STREQ(rendered->name()->UTF8String(), "visit");
    EXPECT_STREQ(rendered->title()->UTF8String(), "Customer visit");
    // The form has no source, so the sheet counts as primary; the next test shows the opposite
    // case.
    EXPECT_TRUE(rendered->isPrimary());
    ASSERT_EQ(rendered->fields()->count(), 6u);
    struct Case {
        const char* field;
        const char* kind;
    } cases[] = {{"title", "string"}, {"notes", "multiline"},    {"when", "datetimepicker"},
                 {"kind", "enum"},    {"customer", "reference"}, {"others", "multireference"}};
    for (const Case& c : cases) {
        NSString* kind = rendered->kindOfField(S(c.field));
        ASSERT_TRUE(kind) << c.field;
        EXPECT_STREQ(kind->UTF8String(), c.kind);
    }
    EXPECT_STREQ(as<NSString>(rendered->fieldLabels()->objectForKey(NSSTR("when")))->UTF8String(),
                 "L when");
    // The validation entry comes from the required flag on title.
    EXPECT_TRUE(rendered->validation()->containsKey(NSSTR("title")));
    // The two are the report designer and the PDF action. The actionright entry only sets a right
    // and does not count as an action.
    EXPECT_EQ(rendered->actions()->count(), 2u);
}

TEST_F(TestFormTest, AFormWithASourceShowsThatSheetsRecords) {
    Ref<NSString> view = addForm("customerView", "customers");
    addField(view, "1", "name", "string");
    Ref<Q3Sheet> rendered =
        Q3ActionTestForm::alloc()->render(NSNumber::numberWithInt(rowOf(view)), matrix("form"));
    ASSERT_TRUE(rendered);
    EXPECT_FALSE(rendered->isPrimary());
    EXPECT_STREQ(rendered->primarySourceName()->UTF8String(), "customers");
    ASSERT_EQ(rendered->matrix()->numberOfRows(), 1);
    // The form lists only name, yet city can be read, because the matrix holds the records of
    // customers and not just the form's own fields.
    EXPECT_STREQ(
        rendered->matrix()->valueInRow_column(0, NSSTR("city"))->description()->UTF8String(),
        "Brno");
}

TEST_F(TestFormTest, TryingAFormEntersEveryFormAndOpensTheSelectedOne) {
    Ref<NSString> first = addForm("first", "");
    addField(first, "1", "title", "string");
    Ref<NSString> second = addForm("second", "");
    addField(second, "1", "when", "datepicker");
    Ref<Q3ActionTestForm> action = Q3ActionTestForm::alloc();
    action->perform(NSNumber::numberWithInt(rowOf(second)), matrix("form"));
    // Only second was selected, but first must be found as a sheet too.
    Q3Sheet* one = sheet("first");
    Q3Sheet* two = sheet("second");
    ASSERT_TRUE(one && two);
    // Neither gets a tab.
    for (NSObject* s : *workspace->listOfSheets())
        EXPECT_TRUE(s != one && s != two);
    ASSERT_TRUE(two->window());
    EXPECT_TRUE(two->window()->hWnd()->isVisible());
    // The form that was not selected may have no window at all; if it has one, it must stay
    // hidden.
    if (one->window()) {
        EXPECT_FALSE(one->window()->hWnd()->isVisible());
    }

    // Trying it again shows the same sheet: one name, one sheet (and one
    // writer of its files).
    action->perform(NSNumber::numberWithInt(rowOf(second)), matrix("form"));
    // Compares pointers, so a newly built sheet of the same name would fail here.
    EXPECT_EQ(sheet("second"), two);
    EXPECT_EQ(sheet("first"), one);
}

TEST_F(TestFormTest, TheSelectedFormIsOpenedEvenWhenAnotherFormReSortsTheFormRecords) {
    // Labels run against the order of entry: a has z, b has y and viewer has x. Sorting by label
    // therefore moves a away from row 0.
    Ref<NSString> a = addRecord("form", {{"name", S("a")}, {"label", S("z")}, {"source", S("")}});
    addRecord("form", {{"name", S("b")}, {"label", S("y")}, {"source", S("")}});
    // Shows the form records themselves, sorted by their labels.
    Ref<NSString> viewer =
        addRecord("form", {{"name", S("viewer")}, {"label", S("x")}, {"source", S("form")}});
    addField(viewer, "1", "label", "string");
    ASSERT_EQ(rowOf(a), 0);
    // Row 0 means form a only at the moment of the call. The selected record has to be settled
    // before the other forms are entered, or row 0 would by then stand for a different form.
    Q3ActionTestForm::alloc()->perform(NSNumber::numberWithInt(0), matrix("form"));
    // Proves that the re-sort really happened; without it the checks below would pass for the
    // wrong reason.
    EXPECT_NE(rowOf(a), 0);
    ASSERT_TRUE(sheet("a") && sheet("viewer"));
    ASSERT_TRUE(sheet("a")->window());
    EXPECT_TRUE(sheet("a")->window()->hWnd()->isVisible());
    if (sheet("viewer")->window()) {
        EXPECT_FALSE(sheet("viewer")->window()->hWnd()->isVisible());
    }
}

} // namespace
