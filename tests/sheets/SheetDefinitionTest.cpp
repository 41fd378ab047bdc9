// Reading a sheet list: every keyword of the vocabulary, titles and labels,
// sources, and bad entries reported and skipped.
#include "SheetsTestSupport.h"

#include "foundation/NSNull.h"
#include "sheets/Q3KeyedArrays.h"
#include "ui/NSTableView.h"

using namespace sheetstest;

namespace {

// A null list gives an empty vector, so a missing entry shows up as a failed comparison and not as
// a crash.
std::vector<std::string> texts(NSArray* list) {
    std::vector<std::string> out;
    if (list)
        for (NSObject* o : *list)
            out.push_back(text(o));
    return out;
}

// For lists taken from sets, whose order is not fixed.
std::vector<std::string> sortedTexts(NSArray* list) {
    std::vector<std::string> out = texts(list);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// One sheet carries the whole vocabulary, and the checks follow each entry to the table it ends up
// in. Repeated keywords are there on purpose: some tables collect all values of a key, others keep
// the last one.
TEST(SheetDefinition, ReadsEveryKeyword) {
    Workdir dir;
    // The people sheets come first because the fields owner and friends refer to the sheet user.
    // Without it those references would be reported too, and the count of one error below would
    // fail.
    Ref<Q3Workspace> ws = openWorkspace(std::string(kPeopleSheets) + R"(
 ((name contacts labelled (Customer contacts))
  (readOwn) (type admin)
  (field name as string)
  (field (city labelled Place of residence) as string)
  (formfield note as multiline)
  (hiddenfield secret as string)
  (field due as datepicker)
  (field when as datetimepicker)
  (field kind as enum (a b c))
  (field owner as reference user (firstName lastName))
  (field friends as multireference user (firstName))
  (field notes as memo)
  (validate name notempty) (validate name other)
  (default kind b) (default kind c)
  (tooltip city Where the   customer lives)
  (filterCurrentUser owner)
  (reffilter owner user ((Anna Novak) (Bob)))
  (datefilter due -7 0) (datefilter due -30 0.5)
  (filter status ((open) (in progress)))
  (access price Managers)
  (restrict read (Sales)) (restrict read (Back office)) (restrict update (Sales))
  (createdInView) (modifiedInView) (creatorInView) (modifierInView)
  (action (Open as PDF) Q3ActionCreatePDF perform)
  (action (Export) Q3ActionCSVExport perform x y)
  (_source whatever)
  (someday maybe))
)");
    Q3Sheet* s = sheetNamed(ws, "contacts");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text(s->name()), "contacts");
    EXPECT_EQ(text(s->title()), "Customer contacts");
    EXPECT_TRUE(s->readOwn());
    EXPECT_TRUE(s->isAdminType());
    EXPECT_FALSE(s->isFullyInitialized());

    // The unknown kind declares no field but keeps its label and column mark.
    std::vector<std::string> names;
    // A field's specification is a list that starts with its name, followed by its kind.
    for (NSObject* o : *s->fields())
        names.push_back(text(as<NSArray>(o)->objectAtIndex(0)));
    EXPECT_EQ(names, (std::vector<std::string>{"name", "city", "note", "secret", "due", "when",
                                               "kind", "owner", "friends"}));
    // A label given with "labelled" is taken as written. Without one the label is made from the
    // field name, so name reads as Name.
    EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("city"))), "Place of residence");
    EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("name"))), "Name");
    EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("notes"))), "Notes");
    // A plain field gets a column. A formfield or hiddenfield gets none, and of these two just the
    // hiddenfield is entered in hiddenFields.
    EXPECT_TRUE(s->inView()->member(S("city")));
    EXPECT_TRUE(s->inView()->member(S("notes")));
    EXPECT_FALSE(s->inView()->member(S("note")));
    EXPECT_FALSE(s->inView()->member(S("secret")));
    EXPECT_TRUE(s->hiddenFields()->objectForKey(S("secret")));
    EXPECT_FALSE(s->hiddenFields()->objectForKey(S("note")));

    EXPECT_EQ(texts(s->specificationOfField(S("due"))),
              (std::vector<std::string>{"due", "datepicker"}));
    // An enum adds a third element, the list of its choices, here a, b and c.
    NSArray* kind = s->specificationOfField(S("kind"));
    ASSERT_EQ(kind->count(), 3u);
    EXPECT_EQ(texts(as<NSArray>(kind->objectAtIndex(2))),
              (std::vector<std::string>{"a", "b", "c"}));
    // A reference adds two elements: the sheet it points to at index 2 and the fields to show from
    // that sheet at index 3.
    NSArray* owner = s->specificationOfField(S("owner"));
    ASSERT_EQ(owner->count(), 4u);
    EXPECT_EQ(text(owner->objectAtIndex(2)), "user");
    EXPECT_EQ(texts(as<NSArray>(owner->objectAtIndex(3))),
              (std::vector<std::string>{"firstName", "lastName"}));
    EXPECT_EQ(text(s->kindOfField(S("friends"))), "multireference");
    // Fields declared after the name are registered with the matrix.
    EXPECT_TRUE(s->matrix()->fields()->objectForKey(S("owner")));

    // Validation rules pile up under the field in the order written, while a second default
    // replaces the first: b is given, then c, and c remains.
    EXPECT_EQ(texts(s->validation()->objectsForKey(S("name"))),
              (std::vector<std::string>{"notempty", "other"}));
    EXPECT_EQ(text(s->defaultValues()->objectForKey(S("kind"))), "c");
    // The words are joined again with single blanks, so the run of blanks in the entry does not
    // survive.
    EXPECT_EQ(text(s->toolTips()->objectForKey(S("city"))), "Where the customer lives");
    EXPECT_EQ(text(s->filterCurrentUser()), "owner");
    // The filter's key is the pair of field and sheet. This array is built afresh, so the lookup
    // depends on arrays comparing by content and not by address.
    Ref<NSMutableArray> refKey = NSArray::arrayWithObjects({S("owner"), S("user")});
    // Each inner list is one value: (Anna Novak) becomes a single string of two words.
    EXPECT_EQ(texts(s->referenceFilters()->objectsForKey(refKey)),
              (std::vector<std::string>{"Anna Novak", "Bob"}));
    // Both ranges for due are kept, in the order written. The limits stay text, and 0.5 shows that
    // fractions are accepted.
    NSArray* dates = s->dateFilters()->objectsForKey(S("due"));
    ASSERT_EQ(dates->count(), 2u);
    EXPECT_EQ(texts(as<NSArray>(dates->objectAtIndex(1))),
              (std::vector<std::string>{"-30", "0.5"}));
    EXPECT_EQ(texts(s->filters()->objectsForKey(S("status"))),
              (std::vector<std::string>{"open", "in progress"}));
    EXPECT_EQ(texts(s->access()->objectsForKey(S("price"))),
              (std::vector<std::string>{"Managers"}));

    // Two restrict entries for one action merge into one set of roles, hence the sorted
    // comparison.
    EXPECT_EQ(sortedTexts(s->rolesForAction(S("read"))->allObjects()),
              (std::vector<std::string>{"Back office", "Sales"}));
    EXPECT_TRUE(s->isRestrictedForAction(S("read")));
    // An action without a restrict entry gives an empty set and not null, so callers can count it
    // without a check.
    EXPECT_FALSE(s->isRestrictedForAction(S("remove")));
    EXPECT_EQ(s->rolesForAction(S("remove"))->count(), 0u);

    EXPECT_TRUE(s->createdInView() && s->modifiedInView() && s->creatorInView() &&
                s->modifierInView());

    ASSERT_EQ(s->actions()->count(), 2u);
    auto* pdf = as<NSArray>(s->actions()->objectAtIndex(0));
    // An action has four elements even when no arguments are written: label, class, method and
    // arguments. An array cannot hold a null pointer, so NSNull fills the last place.
    ASSERT_EQ(pdf->count(), 4u);
    EXPECT_EQ(text(pdf->objectAtIndex(0)), "Open as PDF");
    EXPECT_EQ(text(pdf->objectAtIndex(1)), "Q3ActionCreatePDF");
    EXPECT_EQ(text(pdf->objectAtIndex(2)), "perform");
    EXPECT_EQ(pdf->objectAtIndex(3), NSNull::null());
    auto* csv = as<NSArray>(s->actions()->objectAtIndex(1));
    // With arguments present, the fourth element is a list of them.
    EXPECT_EQ(texts(as<NSArray>(csv->objectAtIndex(3))), (std::vector<std::string>{"x", "y"}));

    // Only the unknown kind is an error; unknown keywords are ignored.
    ASSERT_EQ(ws->configurationErrors().size(), 1u);
    EXPECT_NE(ws->configurationErrors()[0].find("contacts"), std::string::npos);
    EXPECT_NE(ws->configurationErrors()[0].find("memo"), std::string::npos);

    // Rows count from 0, so an active row equal to the number of rows is one past the end: no
    // existing row is active.
    EXPECT_EQ(s->activeRow(), s->matrix()->numberOfRows());
    ASSERT_NE(s->sheetTableView(), nullptr);
    EXPECT_EQ(s->sheetTableView()->dataSource(), s->tableDataSource());
}

// An empty "labelled" works differently in the two places. A sheet falls back to its name, so
// (name contacts labelled) gives Contacts, while a field keeps the empty label.
TEST(SheetDefinition, TitlesAndLabels) {
    struct Case {
        const char* entry;
        const char* title;
    } cases[] = {
        {"(name contacts)", "Contacts"},
        {"(name contacts labelled (Customer contacts))", "Customer contacts"},
        {"(name contacts labelled)", "Contacts"},
        {"(name \xC3\xBCnits)", "\xC3\xBCnits"},
        {"(name Orders)", "Orders"},
        {"(name 9lives)", "9lives"},
    };
    // Just the first letter is raised, and a first character outside ASCII or a digit stays as it
    // is: 9lives remains 9lives.
    for (const Case& c : cases) {
        Workdir dir;
        Ref<Q3Workspace> ws = openWorkspace(std::string("(") + c.entry +
                                            " (field (city labelled) as string)"
                                            " (field (zip labelled Post  code) as string)"
                                            " (field street as string))");
        ASSERT_EQ(ws->listOfSheets()->count(), 1u) << c.entry;
        // Taken by position because the sheet's name differs from case to case.
        auto* s = as<Q3Sheet>(ws->listOfSheets()->objectAtIndex(0));
        EXPECT_EQ(text(s->title()), c.title) << c.entry;
        EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("city"))), "");
        EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("zip"))), "Post code");
        EXPECT_EQ(text(s->fieldLabels()->objectForKey(S("street"))), "Street");
    }
}

// An underscore or a capital after a small letter starts a new word, and later words become lower
// case. A run of capitals stays whole: UniqueID splits into Unique and ID, not into single
// letters.
TEST(SheetDefinition, NamesWithoutALabelReadAsWords) {
    Workdir dir;
    Ref<Q3Workspace> ws = openWorkspace("((name contacts_view) (field firstName as string)"
                                        " (field OrgUnit as string) (field UniqueID as string)"
                                        " (field org_unit as string) (field x as string))");
    auto* s = as<Q3Sheet>(ws->listOfSheets()->objectAtIndex(0));
    EXPECT_EQ(text(s->title()), "Contacts view");
    struct Case {
        const char* field;
        const char* label;
    } cases[] = {{"firstName", "First name"},
                 {"OrgUnit", "Org unit"},
                 {"UniqueID", "Unique ID"},
                 {"org_unit", "Org unit"},
                 {"x", "X"}};
    for (const Case& c : cases)
        EXPECT_EQ(text(s->fieldLabels()->objectForKey(S(c.field))), c.label) << c.field;
}

// Each entry is malformed in one way and sits between two good fields, which shows that reading
// goes on after the error.
TEST(SheetDefinition, BadEntriesAreReportedAndSkipped) {
    struct Case {
        const char* entry;
        const char* problem; // a part of the reported line
    } cases[] = {
        {"(datefilter due -7)", "datefilter"},
        {"(datefilter due soon 0)", "number"},
        {"(field price as)", "field"},
        {"(field price as enum)", "enum"},
        {"(field boss as reference user)", "reference"},
        {"(field (price) as widget)", "widget"},
        {"(validate name)", "validate"},
        {"(restrict read)", "restrict"},
        {"(action (Go) Q3ActionCSVExport)", "action"},
        {"(reffilter owner user)", "reffilter"},
        {"(filter status)", "filter"},
        {"(filter status open)", "list"},
        {"(access price)", "access"},
        {"(default kind)", "default"},
        {"(tooltip)", "tooltip"},
        {"(type)", "type"},
        {"()", "empty"},
        {"((name x))", "keyword"},
        {"(name)", "name"},
    };
    // A fresh directory and workspace for each case keeps the errors of one entry from counting in
    // the next.
    for (const Case& c : cases) {
        Workdir dir;
        // The capture has to start before the workspace opens, since the errors are printed while
        // the sheets are read.
        testing::internal::CaptureStdout();
        Ref<Q3Workspace> ws = openWorkspace(std::string("((name bad) (field name as string) ") +
                                            c.entry + " (field after as string))");
        std::string log = testing::internal::GetCapturedStdout();
        // Exactly one error: a bad entry must not set off a second report further on.
        ASSERT_EQ(ws->configurationErrors().size(), 1u) << c.entry << "\n" << log;
        const std::string& line = ws->configurationErrors()[0];
        // The line names the sheet as well as the problem, so that the entry can be found in a
        // long configuration.
        EXPECT_NE(line.find("bad"), std::string::npos) << line;
        EXPECT_NE(line.find(c.problem), std::string::npos) << line;
        EXPECT_NE(log.find(line), std::string::npos) << "the error is logged as one line";
        // The entries around the bad one still take effect.
        Q3Sheet* s = sheetNamed(ws, "bad");
        // Found by name even for the case (name), so an empty name entry does not wipe out the
        // name read earlier.
        ASSERT_NE(s, nullptr) << c.entry;
        EXPECT_TRUE(s->specificationOfField(S("name")));
        EXPECT_TRUE(s->specificationOfField(S("after")));
        // The sum is zero only if none of these tables kept a part of the bad entry, such as a key
        // without a value.
        EXPECT_EQ(s->dateFilters()->count() + s->validation()->count() +
                      s->accessRights()->count() + s->actions()->count() +
                      s->referenceFilters()->count() + s->filters()->count() +
                      s->access()->count() + s->defaultValues()->count() + s->toolTips()->count(),
                  0u)
            << c.entry;
        // The two good fields and nothing else: a field with a bad kind or a missing part is not
        // declared.
        EXPECT_EQ(s->fields()->count(), 2u) << c.entry;
    }
}

// A sheet with a source shares the matrix of that source, which makes it a view on the same
// records. The source has to name a sheet and stand before the name, since the matrix is settled
// when the name is read.
TEST(SheetDefinition, SourcesMakeViews) {
    Workdir dir;
    Ref<Q3Workspace> ws = openWorkspace(R"(
 ((name contacts) (field name as string))
 ((source contacts) (name customers) (field name as string))
 ((source customers) (name vip) (field name as string))
 ((source nowhere) (name lonely) (field name as string))
 ((name late) (source contacts) (field name as string))
)");
    Q3Sheet* contacts = sheetNamed(ws, "contacts");
    Q3Sheet* customers = sheetNamed(ws, "customers");
    Q3Sheet* vip = sheetNamed(ws, "vip");
    Q3Sheet* lonely = sheetNamed(ws, "lonely");
    Q3Sheet* late = sheetNamed(ws, "late");
    ASSERT_TRUE(contacts && customers && vip && lonely && late);
    EXPECT_TRUE(contacts->isPrimary());
    EXPECT_EQ(text(contacts->primarySourceName()), "contacts");
    EXPECT_FALSE(customers->isPrimary());
    // The view keeps its own name, but both its source name and its matrix lead to contacts.
    EXPECT_EQ(text(customers->primarySourceName()), "contacts");
    EXPECT_EQ(text(customers->matrix()->name()), "contacts");
    // One step only: the sheet owning the source matrix.
    EXPECT_EQ(text(vip->primarySourceName()), "customers");
    // The matrix is handed on along the chain: vip takes it from customers, which already took it
    // from contacts.
    EXPECT_EQ(text(vip->matrix()->name()), "contacts");

    // A source naming no sheet, or written after the name, leaves the sheet
    // primary with records of its own, and says so.
    EXPECT_TRUE(lonely->isPrimary());
    EXPECT_EQ(text(lonely->matrix()->name()), "lonely");
    EXPECT_TRUE(late->isPrimary());
    EXPECT_EQ(text(late->matrix()->name()), "late");
    // One error each for lonely and late, in the order of the sheets. The views that resolve add
    // none.
    ASSERT_EQ(ws->configurationErrors().size(), 2u);
    EXPECT_NE(ws->configurationErrors()[0].find("nowhere"), std::string::npos);
    EXPECT_NE(ws->configurationErrors()[1].find("late"), std::string::npos);
}

// A sheet gets its matrix through its name, so a nameless one has to cope without records in every
// call made below. The sheet after it must still be read.
TEST(SheetDefinition, SheetWithoutNameHasNoMatrix) {
    Workdir dir;
    Ref<Q3Workspace> ws = openWorkspace("((field x as string) (filter x ((a))))"
                                        "((name other) (field y as string))");
    ASSERT_NE(sheetNamed(ws, "other"), nullptr);
    // The nameless sheet cannot be looked up, so the loop walks the list and passes over the named
    // ones.
    for (NSObject* o : *ws->listOfSheets()) {
        auto* s = as<Q3Sheet>(o);
        if (s->name()) continue;
        EXPECT_EQ(s->matrix(), nullptr);
        EXPECT_EQ(s->tableDataSource()->numberOfRowsInTableView(nullptr), 0);
        // Incoming changes and hooks on it change nothing and do not crash.
        Ref<NSMutableDictionary> record = NSMutableDictionary::dictionary();
        // The value comes first and the key second. The id makes this look like a real incoming
        // record.
        record->setObject_forKey(S("r1"), NSSTR("__recordId"));
        s->updateFields_ofObject(NSArray::arrayWithObjects({S("x")}), record);
        EXPECT_TRUE(s->updateDeletionOfObjectWithId(S("r1")).ok());
        s->didReceiveDelta(record);
        s->didProcessDelta(record);
    }
}

// Role and rights are separate. The user has role 4 and may still neither save nor remove, because
// the single restrict entry is for see and names another role.
TEST(SheetDefinition, RightsAndRoleOfTheCurrentUser) {
    Workdir dir;
    Ref<Q3Workspace> ws = openWorkspace(std::string(kPeopleSheets) + R"(
 ((name notes) (field text as string) (restrict see (Nobody)))
)");
    Q3Sheet* notes = sheetNamed(ws, "notes");
    ASSERT_NE(notes, nullptr);
    // The first user of a fresh installation is a manager.
    EXPECT_EQ(notes->currentUserRole(), 4);
    EXPECT_TRUE(notes->isRestrictedForAction(S("see")));
    // No role of the user is granted anything here.
    EXPECT_FALSE(notes->currentUserCanSaveRow(-1));
    EXPECT_FALSE(notes->currentUserCanRemoveRow(0));
}

// The reference has no sheet to resolve in, so the field is kept but its value can be neither
// shown nor matched by a filter.
TEST(SheetDefinition, ReferenceToAMissingSheetIsReportedAndShowsNothing) {
    Workdir dir;
    Ref<Q3Workspace> ws = openWorkspace("((name orders) (field boss as reference nosuch (name))"
                                        " (field title as string))"
                                        "((source orders) (name picked) (field title as string)"
                                        " (field boss as reference nosuch (name))"
                                        " (reffilter boss nosuch ((Eva))))");
    // One error for the field boss in each of the two sheets. The reffilter on the same missing
    // sheet adds no third.
    ASSERT_EQ(ws->configurationErrors().size(), 2u);
    EXPECT_NE(ws->configurationErrors()[0].find("nosuch"), std::string::npos);
    Q3Sheet* orders = sheetNamed(ws, "orders");
    addRecord(orders->matrix(), {{"boss", "someone"}, {"title", "a"}});
    // Sorted by a plain field before the capture starts, so the log below holds just what sorting
    // by boss prints.
    orders->matrix()->sortByField(S("title"));
    testing::internal::CaptureStdout();
    orders->matrix()->sortByField(S("boss"));
    std::string log = testing::internal::GetCapturedStdout();
    // Sorting has to resolve the reference to compare it, and the id it cannot find is logged. The
    // record itself stays.
    EXPECT_NE(log.find("##### reference someone"), std::string::npos);
    orders->tableDataSource()->filter();
    // The row is still listed, with an empty text in place of the name that cannot be found.
    EXPECT_EQ(shown(orders->tableDataSource(), "boss"), (std::vector<std::string>{""}));
    Q3TableDataSource* picked = sheetNamed(ws, "picked")->tableDataSource();
    picked->filter();
    // This view has the same single record, but its filter asks for Eva. A reference that resolves
    // to nothing does not match, so the row drops out.
    EXPECT_EQ(picked->numberOfRowsInTableView(nullptr), 0);
}
