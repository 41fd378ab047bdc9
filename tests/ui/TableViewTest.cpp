// Table view: column width sharing, reloads that keep the selection and
// notify once, selection bookkeeping, header clicks, calls from a thread.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableIndexSet.h"
#include "foundation/NSNotificationCenter.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/NSTableView.h"
#include "ui/QtGuiThread.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

// Checks a table view against the QTableView behind it. The table keeps its own columns, cell
// texts and selected row, and the native list follows them, so many tests read both sides. A
// shared recorder counts selection notifications, and a shared data source lets a test change the
// row count and reload. The later tests call the table from a worker thread, once with the event
// loop running and then without it, where the native list catches up only when this thread handles
// events.
class TableViewTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        window = makeWindow(400, 600);
        observer = UiRecorder::alloc();
    }

    // Columns are named c0, c1 and so on; a width of 0 means a share of the free space and any
    // other value is fixed. The observer is registered for this table alone and before the first
    // reload. That reload has no selection to restore and must not notify, which is why later
    // counts start at 1 with the first selected row.
    Ref<NSTableView> makeTable(float width, std::initializer_list<float> widths, int rows) {
        Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(10, 10, width, 300));
        window->contentView()->addSubview(table);
        int i = 0;
        for (float w : widths) {
            Ref<NSTableColumn> column =
                NSTableColumn::alloc()->initWithIdentifier(NSString::stringWithFormat("c%d", i++));
            column->setWidth(w);
            table->addTableColumn(column);
        }
        source = UiDataSource::alloc();
        source->rows = rows;
        table->setDataSource(source);
        NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
            observer, SELNAME("rowSelected:"), NSSTR("NSTableViewSelectionDidChangeNotification"),
            table);
        table->reloadData();
        return table;
    }

    // The cast is unchecked and holds only for a table whose native widget is a list.
    static QTableView* native(NSTableView* table) {
        return static_cast<QTableView*>(table->hWnd());
    }

    Ref<NSWindow> window;
    Ref<UiRecorder> observer;
    // Replaced by each makeTable call. Tests change its rows and then reload, as the table does
    // not watch it.
    Ref<UiDataSource> source;
};

TEST_F(TableViewTest, ColumnsShareTheWidthTheFixedColumnsLeave) {
    Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(0, 0, 400, 200));
    window->contentView()->addSubview(table);
    // Columns are added one at a time and the layout is checked after each. Alone, a sharing
    // column gets 400 - 1 = 399; with 100 fixed, two sharing columns get (400 - 100) / 2 - 1 = 149
    // each. The middle step expects 199, not the 299 that a plain remainder would give.
    struct Step {
        float width;
        std::vector<int> expected;
    } steps[] = {{0, {399}}, {100, {199, 100}}, {0, {149, 100, 149}}};
    for (const Step& step : steps) {
        Ref<NSTableColumn> column = NSTableColumn::alloc()->initWithIdentifier(NSSTR("id"));
        column->setWidth(step.width);
        table->addTableColumn(column);
        std::vector<int> widths;
        for (int i = 0; i < native(table)->model()->columnCount(); ++i)
            widths.push_back(native(table)->columnWidth(i));
        EXPECT_EQ(widths, step.expected);
    }
    // Adding a column also sets its link back to the table.
    EXPECT_EQ(as<NSTableColumn>(table->tableColumns()->objectAtIndex(2))->tableView(), table.get());
}

TEST_F(TableViewTest, RelayoutDividesTheOuterWidth) {
    Ref<NSTableView> table = makeTable(500, {0, 0}, 3);
    table->setNativeFrame(0, 0, 500, 100);
    table->relayoutColumns();
    // Two columns of 248 use 496 of the 500, so 4 stay free. The width divided is that of the
    // frame just set, not of the area inside it.
    EXPECT_EQ(native(table)->columnWidth(0), 248);
    EXPECT_EQ(native(table)->columnWidth(1), 248);
}

TEST_F(TableViewTest, HeaderTitlesFallBackToTheIdentifier) {
    Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(0, 0, 300, 200));
    window->contentView()->addSubview(table);
    Ref<NSTableColumn> titled = NSTableColumn::alloc()->initWithIdentifier(NSSTR("name"));
    titled->headerCell()->setStringValue(NSSTR("Name"));
    // No title is set here, so the header has to show the identifier "city".
    Ref<NSTableColumn> untitled = NSTableColumn::alloc()->initWithIdentifier(NSSTR("city"));
    table->addTableColumn(titled);
    table->addTableColumn(untitled);
    QAbstractItemModel* model = native(table)->model();
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("city"));
}

TEST_F(TableViewTest, ReloadShowsEveryCellAndEmptyTextForNothing) {
    Ref<NSTableView> table = makeTable(300, {0, 0}, 4);
    // The source now has no value for row 2; the cell must still give a string object, on which
    // UTF8String can be called.
    source->nullRow = 2;
    table->reloadData();
    EXPECT_EQ(table->numberOfNativeRows(), 4);
    EXPECT_STREQ(table->cellText_row_column(3, 1)->UTF8String(), "r3c1");
    EXPECT_STREQ(table->cellText_row_column(2, 0)->UTF8String(), "");
    // Without a source a reload empties the list and does not keep the old rows.
    table->setDataSource(nullptr);
    table->reloadData();
    EXPECT_EQ(table->numberOfNativeRows(), 0);
}

TEST_F(TableViewTest, AReloadAfterTheRowsShrankSelectsTheLastRowAndNotifiesOnce) {
    Ref<NSTableView> table = makeTable(300, {0}, 10);
    table->setSelectedRow(7);
    EXPECT_EQ(observer->count("rowSelected"), 1);
    EXPECT_EQ(table->selectedRow(), 7);

    // Row 7 no longer exists among 5 rows, so the selection moves to the last one, 4. A reset of
    // the Qt model clears its selection, so the table must select again from its own record, and
    // the steps in between must not notify: the count goes from 1 to 2.
    source->rows = 5;
    table->reloadData();
    EXPECT_EQ(table->selectedRow(), 4);
    EXPECT_EQ(table->firstSelectedNativeRow(), 4);
    EXPECT_EQ(observer->count("rowSelected"), 2);
    EXPECT_EQ(observer->senders.back(), table.get());

    // The same rows again: the same row, one more notification.
    table->reloadData();
    EXPECT_EQ(table->selectedRow(), 4);
    EXPECT_EQ(observer->count("rowSelected"), 3);
}

TEST_F(TableViewTest, SelectingTheSameRowTwiceNotifiesOnce) {
    Ref<NSTableView> table = makeTable(300, {0}, 6);
    QTableView* list = native(table);
    // The click point comes from the row's real rectangle, in viewport coordinates, so it does not
    // depend on row height or font.
    QPoint row3 = list->visualRect(list->model()->index(3, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row3);
    EXPECT_EQ(table->selectedRow(), 3);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row3);
    // Selecting by method the row that a click has already selected is no change either, so the
    // count stays at 1.
    table->setSelectedRow(3);
    EXPECT_EQ(observer->count("rowSelected"), 1);

    // Deselecting everything records nothing and tells nobody.
    list->selectionModel()->clearSelection();
    EXPECT_EQ(table->selectedRow(), 3);
    EXPECT_EQ(observer->count("rowSelected"), 1);
}

TEST_F(TableViewTest, ARowOutsideTheTableIsOnlyRecorded) {
    Ref<NSTableView> table = makeTable(300, {0}, 5);
    // Only rows 0 to 4 exist. Row 9 is remembered but cannot be selected in the list, so the
    // native side reads -1 and nobody is notified.
    table->setSelectedRow(9);
    EXPECT_EQ(table->selectedRow(), 9);
    EXPECT_EQ(table->firstSelectedNativeRow(), -1);
    EXPECT_EQ(observer->count("rowSelected"), 0);
    table->setSelectedRow(2);
    // Unlike a selection cleared in the Qt list, -1 passed here also clears the recorded row.
    table->setSelectedRow(-1);
    EXPECT_EQ(table->selectedRow(), -1);
    EXPECT_EQ(table->firstSelectedNativeRow(), -1);
}

TEST_F(TableViewTest, SeveralRowsCanBeSelected) {
    Ref<NSTableView> table = makeTable(300, {0}, 6);
    Ref<NSMutableIndexSet> rows = NSMutableIndexSet::indexSet();
    rows->addIndex(1);
    rows->addIndex(3);
    rows->addIndex(4);
    // Without extending, the given set replaces the old selection. Of the rows 1, 3 and 4,
    // selectedRow gives the first.
    table->selectRowIndexes_byExtendingSelection(rows, false);
    Ref<NSMutableIndexSet> selected = table->selectedRowIndexes();
    EXPECT_EQ(selected->count(), 3u);
    EXPECT_TRUE(selected->containsIndex(3));
    EXPECT_EQ(table->selectedRow(), 1);

    Ref<NSMutableIndexSet> more = NSMutableIndexSet::indexSet();
    more->addIndex(0);
    // Extending adds row 0 to the three rows already selected, which makes 4; the same set without
    // extending then leaves row 0 alone.
    table->selectRowIndexes_byExtendingSelection(more, true);
    EXPECT_EQ(table->selectedRowIndexes()->count(), 4u);
    table->selectRowIndexes_byExtendingSelection(more, false);
    EXPECT_EQ(table->selectedRowIndexes()->count(), 1u);
    EXPECT_EQ(table->selectedRow(), 0);
}

TEST_F(TableViewTest, AHeaderClickPerformsTheHeaderCellsActionWithTheColumn) {
    Ref<NSTableView> table = makeTable(300, {100, 100}, 2);
    Ref<UiRecorder> rec = UiRecorder::alloc();
    auto* second = as<NSTableColumn>(table->tableColumns()->objectAtIndex(1));
    second->headerCell()->setTarget(rec);
    second->headerCell()->setAction(SELNAME("pressed:"));
    QHeaderView* header = native(table)->horizontalHeader();
    // Mouse events must go to the header's viewport. The point lies 5 into the section, well
    // inside its width of 100.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 5, 5));
    ASSERT_EQ(rec->calls, (std::vector<std::string>{"pressed"}));
    // The sender is the column, not the header cell that holds the target and the action. The
    // recorder stores the selector's name without its colon.
    EXPECT_EQ(rec->senders[0], second);
    // A header without a target does nothing.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    EXPECT_EQ(rec->calls.size(), 1u);
}

TEST_F(TableViewTest, AReloadFromAnotherThreadAsksTheSourceThereAndChangesTheListHere) {
    Ref<NSTableView> table = makeTable(300, {0}, 3);
    table->setSelectedRow(1);
    source->rows = 50;
    Qt::HANDLE resetThread = nullptr;
    // Connected without a receiver object, the lambda runs directly on the thread that resets the
    // model, so it records which thread that was.
    QObject::connect(native(table)->model(), &QAbstractItemModel::modelReset,
                     [&] { resetThread = QThread::currentThreadId(); });
    std::thread::id workerId;
    std::thread worker([&] {
        // The worker holds back until the loop runs, because a reload takes another path when no
        // loop can serve it; the next test covers that one.
        while (!QtGuiThread::isLoopRunning())
            std::this_thread::yield();
        workerId = std::this_thread::get_id();
        table->reloadData();
        // Queued to the application object, the exit call runs on the graphical thread, and only
        // after the reload has returned on the worker.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    // Ends the loop after five seconds if the worker has not ended it by then.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    app->run();
    worker.join();
    // The source was asked on the worker, while the reset ran on this thread. Joining first makes
    // the worker's writes visible here.
    EXPECT_EQ(source->valueThread, workerId);
    EXPECT_EQ(resetThread, QThread::currentThreadId());
    EXPECT_EQ(table->numberOfNativeRows(), 50);
    EXPECT_EQ(table->selectedRow(), 1);
    // The notification is posted on the graphical thread.
    EXPECT_EQ(observer->threads.back(), std::this_thread::get_id());
}

TEST_F(TableViewTest, AReloadFromAnotherThreadWithoutALoopKeepsTheSelection) {
    Ref<NSTableView> table = makeTable(300, {0}, 6);
    table->setSelectedRow(3);
    ASSERT_EQ(observer->count("rowSelected"), 1);
    QTableView* list = native(table);
    Qt::HANDLE resetThread = nullptr;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset,
                     [&] { resetThread = QThread::currentThreadId(); });
    source->rows = 40;
    // Both start at -1, which neither check expects, so a worker that stored nothing would be
    // noticed. They are read only after the join.
    int rowsThere = -1, selectedThere = -1;
    std::thread worker([&] {
        table->reloadData();
        rowsThere = table->numberOfNativeRows();
        selectedThere = table->selectedRow();
    });
    worker.join();
    // The table's own side changed at once, on the worker.
    EXPECT_EQ(rowsThere, 40);
    EXPECT_EQ(selectedThere, 3);
    EXPECT_STREQ(table->cellText_row_column(39, 0)->UTF8String(), "r39c0");
    // The list follows here, keeps the row and tells the observers once,
    // from this thread.
    EXPECT_EQ(resetThread, nullptr);
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 40; }));
    // Rows and selection are awaited separately, as the selection may be restored after the rows
    // have arrived.
    ASSERT_TRUE(waitUntil([&] { return table->firstSelectedNativeRow() == 3; }));
    EXPECT_EQ(resetThread, QThread::currentThreadId());
    EXPECT_EQ(table->selectedRow(), 3);
    EXPECT_EQ(list->model()->data(list->model()->index(39, 0)).toString(), QStringLiteral("r39c0"));
    // One notification came from selecting row 3 at the start and one from the reload, although
    // that ran in two parts on two threads.
    EXPECT_EQ(observer->count("rowSelected"), 2);
    EXPECT_EQ(observer->threads.back(), std::this_thread::get_id());
}

TEST_F(TableViewTest, RowsAndSelectionChangedFromAnotherThreadWithoutALoopReachTheList) {
    Ref<NSTableView> table = makeTable(300, {0, 0}, 3);
    QTableView* list = native(table);
    std::thread worker([&] {
        Ref<NSMutableArray> texts = NSMutableArray::array();
        texts->addObject(NSSTR("new"));
        texts->addObject(NSSTR("row"));
        // The new row 0 pushes the old rows down by one. Index 9 lies beyond the end of the four
        // rows and is refused, leaving the table as it was.
        EXPECT_TRUE(table->insertTableRow_atIndex(texts, 0));
        EXPECT_FALSE(table->insertTableRow_atIndex(texts, 9));
        // Row 2 is counted after the insertion, so this replaces the text that came from the
        // source as r1c1.
        table->setCellText_row_column(NSSTR("changed"), 2, 1);
        Ref<NSMutableIndexSet> rows = NSMutableIndexSet::indexSet();
        rows->addIndex(1);
        rows->addIndex(2);
        table->selectRowIndexes_byExtendingSelection(rows, false);
        // The worker reads its own changes back at once from the table's side, before the Qt list
        // has seen them.
        EXPECT_EQ(table->selectedRowIndexes()->count(), 2u);
        EXPECT_EQ(table->firstSelectedNativeRow(), 1);
    });
    worker.join();
    EXPECT_EQ(table->numberOfNativeRows(), 4);
    EXPECT_STREQ(table->cellText_row_column(0, 1)->UTF8String(), "row");
    EXPECT_STREQ(table->cellText_row_column(2, 1)->UTF8String(), "changed");
    // The selection was changed last, so once it shows, the earlier row and text changes should
    // have arrived too. Qt counts a row here only if all its columns are selected.
    ASSERT_TRUE(waitUntil([&] { return list->selectionModel()->selectedRows().size() == 2; }));
    QAbstractItemModel* model = list->model();
    EXPECT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), QStringLiteral("new"));
    EXPECT_EQ(model->data(model->index(2, 1)).toString(), QStringLiteral("changed"));
    // The source's row 2 now stands at index 3, behind the inserted row.
    EXPECT_EQ(model->data(model->index(3, 0)).toString(), QStringLiteral("r2c0"));
    EXPECT_EQ(table->selectedRowIndexes()->count(), 2u);
    EXPECT_EQ(table->selectedRow(), 1);
}

TEST_F(TableViewTest, ATableWithoutANativeListKeepsItsBookkeeping) {
    // The table never joins a window, so it gets no native widget and the calls below work on its
    // own data alone.
    Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(0, 0, 300, 200));
    table->addTableColumn(NSTableColumn::alloc()->initWithIdentifier(NSSTR("name")));
    EXPECT_EQ(table->currentHWnd(), nullptr);
    Ref<UiDataSource> rows = UiDataSource::alloc();
    rows->rows = 5;
    table->setDataSource(rows);
    table->setSelectedRow(3);
    rows->rows = 2;
    // The recorded row 3 is past the end of 2 rows and moves to the last one, 1, just as with a
    // native list, while the native row count stays 0.
    table->reloadData();
    EXPECT_EQ(table->selectedRow(), 1);
    EXPECT_EQ(table->numberOfNativeRows(), 0);
    EXPECT_EQ(table->tableColumns()->count(), 1u);
}

TEST_F(TableViewTest, ACellTextCanBeSetWithoutAReload) {
    Ref<NSTableView> table = makeTable(300, {20, 0}, 3);
    // Changes one cell in place without asking the source; the cell above must keep the text from
    // the first reload.
    table->setCellText_row_column(NSSTR(""), 1, 0);
    EXPECT_STREQ(table->cellText_row_column(1, 0)->UTF8String(), "");
    EXPECT_STREQ(table->cellText_row_column(0, 0)->UTF8String(), "r0c0");
}

} // namespace
