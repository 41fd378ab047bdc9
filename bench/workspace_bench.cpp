// A workspace with one sheet of 10,000 records: opening it, sorting by a
// field and a filtered reload, each next to the raw work it stands on (the
// container's query, a plain std::stable_sort of the same values, a plain
// loop applying the same predicate).
#include "SampleRecords.h"

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "store/LXContainer.h"
#include "workspace/Q3Workspace.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kRecords = 10000;
const char* const kCities[] = {"Brno", "Praha", "Ostrava", "Plzen", "Olomouc"};

const char* kConfiguration = R"((
 ((name contacts) (field name as string) (field street as string) (field city as string)
   (field phone as string) (field note as string))
 ((source contacts) (name local) (field name as string) (field city as string)
   (filter city ((Brno) (Praha))))
))";

Ref<NSMutableDictionary> userInfo() {
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(NSSTR("Jan Novak/IT/Firma"), NSSTR("UserID"));
    info->setObject_forKey(NSSTR("1229876000-1"), NSSTR("UniqueID"));
    return info;
}

Ref<Q3Workspace> openWorkspace() {
    return Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), userInfo());
}

// One installation for the whole run: a working directory on a real disk
// with the configuration and 10,000 stored records, names in shuffled order.
class Installation {
public:
    Installation() {
        previous_ = std::filesystem::current_path();
        path_ =
            std::filesystem::current_path() / ("qel-workspace-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path_ / "conf");
        std::filesystem::create_directories(path_ / "data");
        std::filesystem::current_path(path_);
        std::ofstream("conf/cro.qel") << kConfiguration;
        Ref<Q3Workspace> ws = openWorkspace();
        Q3Matrix* m = as<Q3Sheet>(ws->sheets()->objectForKey(NSSTR("contacts")))->matrix();
        m->beginTransaction();
        for (int i = 0; i < kRecords; ++i) {
            auto values = bench::fieldValues((i * 7919) % kRecords);
            for (int f = 5; f < bench::kFields; ++f)
                m->setValue_inRow_column(NSString::stringWithStdString(values[f]), i,
                                         bench::fieldKey(f));
            m->setValue_inRow_column(NSString::stringWithUTF8String(kCities[i % 5]), i,
                                     NSSTR("city"));
        }
        (void)m->commitTransaction_(false);
    }
    ~Installation() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }

private:
    std::filesystem::path previous_, path_;
};

Installation& installation() {
    static Installation once;
    return once;
}

Q3Sheet* sheetNamed(Q3Workspace* ws, const char* name) {
    return as<Q3Sheet>(ws->sheets()->objectForKey(NSString::stringWithUTF8String(name)));
}

void BM_OpenWorkspace(benchmark::State& state) {
    installation();
    for (auto _ : state) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
        Ref<Q3Workspace> ws = openWorkspace();
        benchmark::DoNotOptimize(ws.get());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_OpenWorkspace)->Unit(benchmark::kMillisecond);

// The raw work of opening: the container's query of every stored record.
void BM_ContainerQueryBaseline(benchmark::State& state) {
    installation();
    for (auto _ : state) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
        Ref<LXContainer> c = LXContainer::containerWithName(NSSTR("data/contacts"));
        Ref<NSMutableArray> all = c->query(NSMutableDictionary::classObject());
        benchmark::DoNotOptimize(all.get());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ContainerQueryBaseline)->Unit(benchmark::kMillisecond);

void BM_SortByField(benchmark::State& state) {
    installation();
    Ref<Q3Workspace> ws = openWorkspace();
    Q3Matrix* m = sheetNamed(ws, "contacts")->matrix();
    // Alternating fields makes every request an ascending sort.
    bool byName = true;
    for (auto _ : state) {
        m->sortByField(byName ? NSSTR("street") : NSSTR("name"));
        byName = !byName;
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SortByField)->Unit(benchmark::kMillisecond);

// The same values sorted by a plain std::stable_sort, starting from the
// order the other field leaves, with the records put in the new order.
void BM_PlainStableSortBaseline(benchmark::State& state) {
    installation();
    Ref<Q3Workspace> ws = openWorkspace();
    Q3Matrix* m = sheetNamed(ws, "contacts")->matrix();
    struct Item {
        std::string_view key;
        NSObject* record;
    };
    std::vector<Item> byStreet, byName;
    m->sortByField(NSSTR("street"));
    for (NSObject* r : *m->allObjectsSorted())
        byStreet.push_back(
            {as<NSString>(as<NSDictionary>(r)->objectForStringKey("name"))->view(), r});
    m->sortByField(NSSTR("name"));
    for (NSObject* r : *m->allObjectsSorted())
        byName.push_back(
            {as<NSString>(as<NSDictionary>(r)->objectForStringKey("street"))->view(), r});
    bool flip = true;
    std::vector<Item> work;
    std::vector<NSObject*> placed(kRecords);
    for (auto _ : state) {
        work = flip ? byName : byStreet;
        std::stable_sort(work.begin(), work.end(),
                         [](const Item& a, const Item& b) { return a.key < b.key; });
        for (size_t i = 0; i < work.size(); ++i)
            placed[i] = work[i].record;
        benchmark::DoNotOptimize(placed.data());
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainStableSortBaseline)->Unit(benchmark::kMillisecond);

void BM_FilteredReload(benchmark::State& state) {
    installation();
    Ref<Q3Workspace> ws = openWorkspace();
    Q3TableDataSource* source = sheetNamed(ws, "local")->tableDataSource();
    for (auto _ : state) {
        source->filter();
        benchmark::DoNotOptimize(source->numberOfRowsInTableView(nullptr));
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FilteredReload)->Unit(benchmark::kMicrosecond);

// The same predicate (city is one of two texts) in a plain loop over the
// same records, collecting the rows that pass.
void BM_PlainFilterLoopBaseline(benchmark::State& state) {
    installation();
    Ref<Q3Workspace> ws = openWorkspace();
    Q3Matrix* m = sheetNamed(ws, "contacts")->matrix();
    const std::vector<std::string> allowed = {"Brno", "Praha"};
    std::vector<int> rows;
    for (auto _ : state) {
        rows.clear();
        NSMutableArray* records = m->allObjectsSorted();
        for (uint32_t i = 0; i < records->count(); ++i) {
            auto* city = as<NSString>(
                static_cast<NSDictionary*>(records->objectAtIndex(i))->objectForStringKey("city"));
            if (city && std::find(allowed.begin(), allowed.end(), city->view()) != allowed.end())
                rows.push_back(static_cast<int>(i));
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainFilterLoopBaseline)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
