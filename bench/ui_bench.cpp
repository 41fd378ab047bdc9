// Table view reload: a 100,000-row, 8-column table filled through a data
// source, against asking the data source for every cell alone (and, as a
// second reference, taking each answer's text too). Runs on the offscreen
// platform unless another is named.
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "ui/NSApplication.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableDataSource.h"
#include "ui/NSTableView.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "ui/QtApplication.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kRows = 100000;
constexpr int kColumns = 8;

// Answers from texts made beforehand, as a sheet's data source answers from
// its records.
class BenchDataSource : public NSObject, public NSTableDataSource {
    QEL_CLASS(BenchDataSource, NSObject)
public:
    BenchDataSource() {
        cells.reserve(static_cast<size_t>(kRows) * kColumns);
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c)
                cells.push_back(NSString::stringWithStdString("Value " + std::to_string(r) + "/" +
                                                              std::to_string(c)));
    }
    int numberOfRowsInTableView(NSTableView*) override { return kRows; }
    Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn* column,
                                                          int row) override {
        return cells[static_cast<size_t>(row) * kColumns + columnIndex(column)];
    }
    int columnIndex(NSTableColumn* column) {
        for (int i = 0; i < kColumns; ++i)
            if (columns[i] == column) return i;
        return 0;
    }
    std::vector<Ref<NSString>> cells;
    NSTableColumn* columns[kColumns] = {};
};

struct Fixture {
    Ref<NSWindow> window;
    Ref<NSTableView> table;
    Ref<BenchDataSource> source;
    std::vector<Ref<NSTableColumn>> columns;

    Fixture() {
        NSApplication::sharedApplication();
        window = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
            MakeRect(0, 0, 900, 700), 1, 2, true);
        table = NSTableView::alloc()->initWithFrame(MakeRect(10, 10, 860, 600));
        window->contentView()->addSubview(table);
        source = BenchDataSource::alloc();
        for (int c = 0; c < kColumns; ++c) {
            Ref<NSTableColumn> column = NSTableColumn::alloc()->initWithIdentifier(
                NSString::stringWithFormat("field%d", c));
            source->columns[c] = column;
            columns.push_back(column);
            table->addTableColumn(column);
        }
        table->setDataSource(source);
        window->orderFront(nullptr);
        table->reloadData();
        table->setSelectedRow(kRows / 2);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The data source alone: the row count before every row and every cell,
// each answer handed to use, whose results are summed so nothing is
// optimised away.
template <class Use> void askEveryCell(benchmark::State& state, Use use) {
    Fixture& f = fixture();
    for (auto _ : state) {
        size_t sum = 0;
        for (int row = 0; row < f.source->numberOfRowsInTableView(f.table); ++row)
            for (auto& column : f.columns) {
                Ref<NSObject> value =
                    f.source->tableView_objectValueForTableColumn_row(f.table, column, row);
                sum += use(value);
            }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}

void BM_BaselineAskEveryCell(benchmark::State& state) {
    askEveryCell(state, [](const Ref<NSObject>& value) -> size_t { return value ? 1 : 0; });
}
BENCHMARK(BM_BaselineAskEveryCell)->Unit(benchmark::kMillisecond);

// The same, also taking each value's text as a display must.
void BM_BaselineAskEveryCellAndText(benchmark::State& state) {
    askEveryCell(state, [](const Ref<NSObject>& value) -> size_t {
        Ref<NSString> text = value ? value->description() : Ref<NSString>();
        return text ? text->byteLength() : 0;
    });
}
BENCHMARK(BM_BaselineAskEveryCellAndText)->Unit(benchmark::kMillisecond);

void BM_ReloadData(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.table->reloadData();
        benchmark::DoNotOptimize(f.table->selectedRow());
    }
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}
BENCHMARK(BM_ReloadData)->Unit(benchmark::kMillisecond);

} // namespace

QEL_DEFINE_CLASS(BenchDataSource)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
