// The table data source: each filter kind, cell formatting and row
// translation, over views of one task sheet.
#include "SheetsTestSupport.h"

#include "foundation/NSDate.h"
#include "sheets/Q3SimpleDataSource.h"

using namespace sheetstest;

namespace {

// The views with "source tasks" define no records of their own: they show the records of the tasks
// sheet, each through a different kind of filter. That lets one set of five tasks serve every case
// below.
const char* kTasks = R"(
 ((name tags) (field label as string))
 ((name tasks) (field title as string) (field status as string) (field due as datepicker)
   (field owner as reference user (firstName lastName))
   (field tags as multireference tags (label)) (field priority as string))
 ((source tasks) (name weekly) (field title as string) (datefilter due -7 0))
 ((source tasks) (name narrow) (field title as string)
   (datefilter due -30 0) (datefilter due -7 30))
 ((source tasks) (name open) (field title as string) (filter status ((open) (in progress))))
 ((source tasks) (name mine) (field title as string) (readOwn))
 ((source tasks) (name assigned) (field title as string)
   (field owner as reference user (firstName lastName)) (filterCurrentUser owner))
 ((source tasks) (name red) (field title as string)
   (field tags as multireference tags (label)) (reffilter tags tags ((Red))))
)";

// Fills the tasks sheet with five records, t1 to t5, at matrix rows 0 to 4. The tests address them
// by those row numbers, so a task added or moved here changes the expectations throughout.
class TableDataSourceTest : public testing::Test {
protected:
    void SetUp() override {
        ws_ = openWorkspace(std::string(kPeopleSheets) + kTasks);
        Q3Matrix* users = sheetNamed(ws_, "user")->matrix();
        bob_ = addRecord(users, {{"firstName", "Bob"},
                                 {"lastName", "Stone"},
                                 {"orgUnit", "Sales"},
                                 {"company", "Acme"}});
        Q3Matrix* tags = sheetNamed(ws_, "tags")->matrix();
        red_ = addRecord(tags, {{"label", "Red"}});
        blue_ = addRecord(tags, {{"label", "Blue"}});
        // This second "Red" record is removed again, but t5 still refers to it. If a removed
        // record were still resolved, t5 would wrongly show up in the "red" view.
        Ref<NSString> gone = addRecord(tags, {{"label", "Red"}});
        tags->beginTransaction();
        tags->removeRecord(gone);
        EXPECT_TRUE(tags->commitTransaction_(false).ok());

        tasks_ = sheetNamed(ws_, "tasks")->matrix();
        // "u-anna" is the UniqueID that userInfo() gives the current user, so t1 is the one task
        // she owns.
        add("t1", "open", -3, nullptr, "u-anna", text(red_));
        add("t2", "in progress", 1, "Bob Stone/Sales/Acme", text(bob_).c_str(), text(blue_));
        add("t3", "closed", 0, "Bob Stone/Sales/Acme", nullptr, text(red_) + " " + text(blue_));
        add("t4", nullptr, -20, nullptr, nullptr, "");
        add("t5", "open", -10, nullptr, "no-such-user", text(gone) + " " + text(blue_));
        // t3 was last saved by the current user, but not created by her.
        tasks_->objectInRow(2)->setObject_forKey(S("Anna Novak/Sales/Acme"), S("__modifier"));
    }

    // offset 0: no due date.
    void add(const char* title, const char* status, int dueInDays, const char* creator,
             const char* owner, const std::string& tagIds) {
        // The row one past the last is where a new record begins, so the count is taken before any
        // value is set.
        int row = tasks_->numberOfRows();
        tasks_->beginTransaction();
        tasks_->setValue_inRow_column(S(title), row, S("title"));
        // A null argument leaves the field unset, which differs from an empty text. The tags are
        // set in every case, to "" for t4.
        if (status) tasks_->setValue_inRow_column(S(status), row, S("status"));
        // The offset is turned into seconds from now: -3 days gives -259200. Zero stands for no
        // date, so a task due exactly now cannot be made here.
        if (dueInDays)
            tasks_->setValue_inRow_column(NSDate::date()->addTimeInterval(dueInDays * 86400.0), row,
                                          S("due"));
        if (creator) tasks_->setValue_inRow_column(S(creator), row, S("__creator"));
        if (owner) tasks_->setValue_inRow_column(S(owner), row, S("owner"));
        tasks_->setValue_inRow_column(S(tagIds), row, S("tags"));
        EXPECT_TRUE(tasks_->commitTransaction_(false).ok());
    }

    Q3TableDataSource* filtered(const char* sheet) {
        // The source has to be filtered before its rows mean anything, since a source that was
        // never filtered shows none.
        Q3TableDataSource* source = sheetNamed(ws_, sheet)->tableDataSource();
        source->filter();
        return source;
    }

    // Members are destroyed in reverse order, so the workspace is released while its working
    // directory still exists.
    Workdir dir_;
    Ref<Q3Workspace> ws_;
    Q3Matrix* tasks_ = nullptr;
    Ref<NSString> bob_, red_, blue_;
};

} // namespace

// The date windows can be traced by hand. "weekly" takes -7 to 0 days, so t1 at -3 passes and t2
// at +1, t4 at -20 and t5 at -10 do not. "narrow" joins -30 to 0 with -7 to 30, which again leaves
// -7 to 0. t3 has no date, passes both views, and is reported once even where two date filters
// look at it.
TEST_F(TableDataSourceTest, EachFilterKind) {
    struct Case {
        const char* sheet;
        std::vector<std::string> titles;
        int notDateLines;
    } cases[] = {
        // Within the last seven days up to now; no due date passes (and says so).
        {"weekly", {"t1", "t3"}, 1},
        // Two date filters on one field must both hold.
        {"narrow", {"t1", "t3"}, 1},
        // Allowed values only; a record without the field is hidden.
        {"open", {"t1", "t2", "t5"}, 0},
        // Created by the current user, whoever saved last.
        {"mine", {"t1", "t4", "t5"}, 0},
        // The owner's user record must be the current user's.
        {"assigned", {"t1"}, 0},
        // One display text among the references must be allowed; a missing
        // record shows as the empty text.
        {"red", {"t1", "t3"}, 0},
        {"tasks", {"t1", "t2", "t3", "t4", "t5"}, 0},
    };
    for (const Case& c : cases) {
        // The messages printed while filtering are part of the expected result, so only that step
        // is captured.
        testing::internal::CaptureStdout();
        Q3TableDataSource* source = filtered(c.sheet);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(shown(source, "title"), c.titles) << c.sheet;
        int lines = 0;
        for (size_t at = log.find("not NSDate!"); at != std::string::npos;
             at = log.find("not NSDate!", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.notDateLines) << c.sheet << "\n" << log;
        // The records that passed are also read directly, and must agree with the shown rows in
        // content and in order.
        std::vector<std::string> passed;
        // Holding the array in the loop's own variable keeps it alive for the whole loop.
        // Dereferencing the returned temporary in the range would let it be released before the
        // first step.
        for (Ref<NSMutableArray> all = source->allObjectsFiltered(); NSObject * o : *all)
            passed.push_back(text(as<NSDictionary>(o)->objectForStringKey("title")));
        EXPECT_EQ(passed, c.titles) << c.sheet;
    }
}

TEST_F(TableDataSourceTest, CellsAreFormattedForDisplay) {
    Q3TableDataSource* source = filtered("tasks");
    // Dates in display form, creators by name, references as display texts.
    auto* due = as<NSDate>(tasks_->valueInRow_column(0, S("due")));
    // Stops here when the date is missing, since the next line dereferences it.
    ASSERT_NE(due, nullptr);
    EXPECT_EQ(text(source->cellValue_row(S("due"), 0)), text(due->qelDescription()));
    // The creator is stored as "Bob Stone/Sales/Acme", and only the name before the first slash is
    // displayed.
    EXPECT_EQ(text(source->cellValue_row(S("__creator"), 1)), "Bob Stone");
    // No creator was set for t1, so the name shown is that of the user who opened the workspace.
    EXPECT_EQ(text(source->cellValue_row(S("__creator"), 0)), "Anna Novak");
    EXPECT_EQ(text(source->cellValue_row(S("__modifier"), 2)), "Anna Novak");
    EXPECT_EQ(text(source->cellValue_row(S("owner"), 0)), "Anna Novak");
    // An owner without a user record shows as empty text, whereas the unset priority further down
    // gives null.
    EXPECT_EQ(text(source->cellValue_row(S("owner"), 4)), "");
    EXPECT_EQ(text(source->cellValue_row(S("tags"), 2)), "Red; Blue");
    // A deleted record contributes nothing, not even a separator.
    EXPECT_EQ(text(source->cellValue_row(S("tags"), 4)), "Blue");
    EXPECT_EQ(text(source->cellValue_row(S("tags"), 3)), "");
    EXPECT_EQ(text(source->cellValue_row(S("_seen_"), 0)), "*");
    EXPECT_EQ(source->cellValue_row(S("priority"), 0), nullptr);
    // Five rows are shown, 0 to 4, so 5 is the first row past the end. Rows out of range give null
    // on both sides.
    EXPECT_EQ(source->cellValue_row(S("title"), 5), nullptr);
    EXPECT_EQ(source->cellValue_row(S("title"), -1), nullptr);
}

TEST_F(TableDataSourceTest, TranslatesRowsBothWays) {
    Ref<Q3TableDataSource> fresh = sheetNamed(ws_, "open")->makeTableDataSource();
    // Before the first filtering the index list is null, not empty, and the row count must cope
    // with that.
    EXPECT_EQ(fresh->objectIndices(), nullptr);
    EXPECT_EQ(fresh->numberOfRowsInTableView(nullptr), 0);

    Q3TableDataSource* source = filtered("open");
    std::vector<std::string> rows;
    for (Ref<NSMutableArray> indices = source->objectIndices(); NSObject * n : *indices)
        rows.push_back(text(n));
    // The indices are matrix rows: t1, t2 and t5 pass the status filter, and t5 sits at row 4.
    EXPECT_EQ(rows, (std::vector<std::string>{"0", "1", "4"}));
    struct Case {
        int tableRow, matrixRow;
    } forward[] = {{0, 0}, {1, 1}, {2, 4}, {3, -1}, {-1, -1}};
    for (auto c : forward)
        EXPECT_EQ(source->translateIndex(c.tableRow), c.matrixRow);
    // Matrix rows 2 and 3 exist but are hidden by the filter, and row 9 does not exist. All three
    // give -1, so a caller cannot tell hidden from absent.
    struct Back {
        int matrixRow, tableRow;
    } backward[] = {{0, 0}, {4, 2}, {2, -1}, {3, -1}, {9, -1}};
    for (auto c : backward)
        EXPECT_EQ(source->translateIndexReversely(c.matrixRow), c.tableRow);
}

TEST_F(TableDataSourceTest, ChoiceListsAndComparisons) {
    Ref<Q3SimpleDataSource> list = Q3SimpleDataSource::simpleDataSource();
    list->addAnItem(S("Red"));
    list->addAnItem(S("Blue"));
    list->addAnItem(S("Red"));
    // A null item is ignored while a repeated one is kept, hence three rows. Looking up "Red"
    // gives the first of its two places.
    list->addAnItem(nullptr);
    EXPECT_EQ(list->numberOfRowsInTableView(nullptr), 3);
    EXPECT_EQ(list->indexOfItem(S("Red")), 0);
    EXPECT_EQ(list->indexOfItem(S("Green")), -1);
    EXPECT_EQ(text(list->tableView_objectValueForTableColumn_row(nullptr, nullptr, 1)), "Blue");
    EXPECT_EQ(list->tableView_objectValueForTableColumn_row(nullptr, nullptr, 3), nullptr);
    list->removeAllItems();
    EXPECT_EQ(list->numberOfRowsInTableView(nullptr), 0);
}

TEST_F(TableDataSourceTest, SearchNarrowsTheShownRowsOnly) {
    Q3TableDataSource* source = filtered("tasks");
    source->setSearchColumns(NSArray::arrayWithObjects({S("title"), S("tags")}));
    struct Case {
        const char* query;
        std::vector<std::string> titles;
    } cases[] = {
        // Reference cells are searched by their display texts.
        {"red", {"t1", "t3"}},
        {"BLUE t5", {"t5"}},
        {"  ", {"t1", "t2", "t3", "t4", "t5"}},
        {"green", {}},
        // The status is no search column.
        {"open", {}},
    };
    // Each query replaces the one before. In "BLUE t5" both words must be found, though in
    // different columns: t2, t3 and t5 have the blue tag, but only t5 has that title.
    for (const Case& c : cases) {
        source->setSearchText(S(c.query));
        EXPECT_EQ(shown(source, "title"), c.titles) << c.query;
        EXPECT_EQ(source->numberOfRowsInTableView(nullptr), static_cast<int>(c.titles.size()));
        EXPECT_EQ(source->numberOfFilteredRecords(), 5);
        // Choices and exports take all that passed the filters.
        EXPECT_EQ(source->allObjectsFiltered()->count(), 5u);
        EXPECT_EQ(source->objectIndices()->count(), 5u);
    }

    // Rows translate within the found ones.
    source->setSearchText(S("red"));
    // "red" leaves matrix rows 0 and 2, so table row 1 is matrix row 2, and row 1 (t2) has no
    // table row.
    EXPECT_EQ(source->translateIndex(1), 2);
    EXPECT_EQ(source->translateIndexReversely(2), 1);
    EXPECT_EQ(source->translateIndexReversely(1), -1);

    // A changed record is found by its new text at the next filtering,
    // which keeps the query; the sheet's own filters still apply.
    tasks_->beginTransaction();
    // Row 1 is t2, whose only tag is Blue, so it can match "red" through its new title alone.
    tasks_->setValue_inRow_column(S("Café Red"), 1, S("title"));
    EXPECT_TRUE(tasks_->commitTransaction_(false).ok());
    source->filter();
    EXPECT_EQ(shown(source, "title"), (std::vector<std::string>{"t1", "Café Red", "t3"}));
    // Case and accents are ignored in the comparison, so "CAFE" finds "Café".
    source->setSearchText(S("CAFE"));
    EXPECT_EQ(shown(source, "title"), (std::vector<std::string>{"Café Red"}));
    Q3TableDataSource* open = filtered("open");
    open->setSearchColumns(NSArray::arrayWithObjects({S("title")}));
    open->setSearchText(S("t"));
    // The status filter passes rows 0, 1 and 4, but row 1 is now called "Café Red" and holds no
    // "t". The count of filtered records stays 3.
    EXPECT_EQ(shown(open, "title"), (std::vector<std::string>{"t1", "t5"}));
    EXPECT_EQ(open->numberOfFilteredRecords(), 3);
}
