// A workspace with one sheet of 10,000 records: opening it, sorting by a
// field and a filtered reload, each next to the raw work it stands on (the
// container's query, a plain std::stable_sort of the same values, a plain
// loop applying the same predicate). And the table's quick search over a
// sheet of 100,000 records, per keystroke and after a change, next to a
// plain loop looking for the query in the same texts. And opening a sheet
// of 10,000 records committed for the other users (versions, bases, dates).
#include "SampleRecords.h"

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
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

constexpr int kSearchRecords = 100000;
const char* const kSurnames[] = {"Novák",    "Svobodová", "Dvořák", "Černý",   "Procházka",
                                 "Kučerová", "Veselý",    "Horák",  "Němcová", "Marek"};

const char* kSearchConfiguration = R"((
 ((name contacts) (field name as string) (field street as string) (field city as string)
   (field phone as string) (field note as string))
))";

// A second installation: one sheet of 100,000 records with accented names.
class SearchInstallation {
public:
    SearchInstallation() {
        previous_ = std::filesystem::current_path();
        path_ = std::filesystem::current_path() / ("qel-search-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path_ / "conf");
        std::filesystem::create_directories(path_ / "data");
        std::filesystem::current_path(path_);
        std::ofstream("conf/cro.qel") << kSearchConfiguration;
        ws_ = openWorkspace();
        // The records go straight into the matrix's list: storing them is
        // not what is measured here, and the search reads only the list.
        NSMutableArray* records = sheetNamed(ws_, "contacts")->matrix()->allObjectsSorted();
        for (int i = 0; i < kSearchRecords; ++i) {
            auto values = bench::fieldValues(i);
            values[5] = std::string(kSurnames[i % 10]) + " " + std::to_string(i);
            values[7] = kCities[i % 5];
            records->addObject(bench::makeRecord(values));
        }
        source_ = sheetNamed(ws_, "contacts")->tableDataSource();
        source_->setSearchColumns(NSArray::arrayWithObjects(
            {NSSTR("name"), NSSTR("street"), NSSTR("city"), NSSTR("phone"), NSSTR("note")}));
        source_->filter();
    }
    ~SearchInstallation() {
        source_ = nullptr;
        ws_ = nullptr;
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    Q3TableDataSource* source() const { return source_; }
    Q3Matrix* matrix() const { return sheetNamed(ws_, "contacts")->matrix(); }

private:
    std::filesystem::path previous_, path_;
    Ref<Q3Workspace> ws_;
    Q3TableDataSource* source_ = nullptr;
};

SearchInstallation& searchInstallation() {
    static SearchInstallation once;
    return once;
}

// Typing "dvorak 12" and taking it back: each iteration is one keystroke
// over texts folded once before.
const char* const kKeystrokes[] = {
    "d",         "dv",       "dvo",     "dvor",   "dvora", "dvorak", "dvorak ", "dvorak 1",
    "dvorak 12", "dvorak 1", "dvorak ", "dvorak", "dvora", "dvor",   "dvo",     "dv"};

void BM_SearchKeystroke(benchmark::State& state) {
    Q3TableDataSource* source = searchInstallation().source();
    source->setSearchText(NSSTR("x")); // the texts folded before the first keystroke
    size_t k = 0;
    for (auto _ : state) {
        source->setSearchText(NSString::stringWithUTF8String(kKeystrokes[k]));
        k = (k + 1) % std::size(kKeystrokes);
        benchmark::DoNotOptimize(source->numberOfRowsInTableView(nullptr));
    }
    source->setSearchText(nullptr);
    state.SetItemsProcessed(state.iterations() * kSearchRecords);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

// The first keystroke after the records changed: filtering again and
// folding every shown cell once.
void BM_SearchAfterChange(benchmark::State& state) {
    Q3TableDataSource* source = searchInstallation().source();
    bool flip = false;
    for (auto _ : state) {
        source->filter();
        source->setSearchText(flip ? NSSTR("dvorak 1") : NSSTR("dvorak 12"));
        flip = !flip;
        benchmark::DoNotOptimize(source->numberOfRowsInTableView(nullptr));
    }
    source->setSearchText(nullptr);
    state.SetItemsProcessed(state.iterations() * kSearchRecords);
}
BENCHMARK(BM_SearchAfterChange)->Unit(benchmark::kMillisecond);

// The same keystrokes as a plain case-sensitive substring loop over the same
// cell texts, joined once per record beforehand, collecting the rows.
void BM_PlainSearchLoopBaseline(benchmark::State& state) {
    Q3Matrix* m = searchInstallation().matrix();
    std::vector<std::string> texts;
    for (NSObject* o : *m->allObjectsSorted()) {
        auto* record = static_cast<NSDictionary*>(o);
        std::string joined;
        for (const char* key : {"name", "street", "city", "phone", "note"}) {
            if (auto* v = as<NSString>(record->objectForStringKey(key))) joined += v->view();
            joined += ' ';
        }
        texts.push_back(std::move(joined));
    }
    std::vector<int> rows;
    size_t k = 0;
    for (auto _ : state) {
        std::string_view query = kKeystrokes[k];
        k = (k + 1) % std::size(kKeystrokes);
        rows.clear();
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(query) != std::string::npos) rows.push_back(static_cast<int>(i));
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * kSearchRecords);
}
BENCHMARK(BM_PlainSearchLoopBaseline)->Unit(benchmark::kMillisecond);

} // namespace

// A sheet of 10,000 records as users make them: each committed for the
// other users, so it carries its fields' versions and bases, its creator,
// modifier and their dates, and a date field of its own. Opening it is what
// a client's start and a shell command wait for; run once as it is and once
// with QEL_LOAD_THREADS=0 for a one-core machine.
const char* kStampedConfiguration = R"((
 ((name contacts) (field (name labelled Full name) as string) (field company as string)
   (field phone as string) (field status as enum (open busy closed))
   (field meeting as datetimepicker) (field notes as multiline))
))";

class StampedInstallation {
public:
    StampedInstallation() {
        path_ = std::filesystem::temp_directory_path() /
                ("qel-stamped-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path_ / "conf");
        std::filesystem::create_directories(path_ / "data");
        enter();
        std::ofstream("conf/cro.qel") << kStampedConfiguration;
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
        Ref<Q3Workspace> ws = openWorkspace();
        Q3Matrix* m = sheetNamed(ws, "contacts")->matrix();
        const char* const statuses[] = {"open", "busy", "closed"};
        m->beginTransaction();
        for (int i = 0; i < kRecords; ++i) {
            char meeting[32];
            snprintf(meeting, sizeof meeting, "2026-%02d-%02d 10:30:00", i % 12 + 1, i % 28 + 1);
            std::string n = std::to_string(i);
            // Made over time, not in the order of their names.
            m->setValue_inRow_column(
                NSString::stringWithStdString("Contact " + std::to_string(i * 7919 % kRecords)), i,
                NSSTR("name"));
            m->setValue_inRow_column(
                NSString::stringWithStdString("Company " + std::to_string(i % 97)), i,
                NSSTR("company"));
            m->setValue_inRow_column(NSString::stringWithStdString("+420 " + n), i, NSSTR("phone"));
            m->setValue_inRow_column(NSString::stringWithUTF8String(statuses[i % 3]), i,
                                     NSSTR("status"));
            m->setValue_inRow_column(
                NSDate::dateWithString(NSString::stringWithUTF8String(meeting)), i,
                NSSTR("meeting"));
            m->setValue_inRow_column(
                NSString::stringWithStdString("Met at the fair, row " + n + "; call back"), i,
                NSSTR("notes"));
        }
        ready_ = m->commitTransaction_(true).ok();
    }
    ~StampedInstallation() {
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        std::filesystem::remove_all(path_);
    }
    void enter() const { std::filesystem::current_path(path_); }
    bool ready() const { return ready_; }

private:
    std::filesystem::path path_;
    bool ready_ = false;
};

void BM_OpenWorkspaceOfStampedRecords(benchmark::State& state) {
    static StampedInstallation once;
    once.enter();
    if (!once.ready()) {
        state.SkipWithError("the records could not be stored");
        return;
    }
    for (auto _ : state) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
        Ref<Q3Workspace> ws = openWorkspace();
        benchmark::DoNotOptimize(ws.get());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
// Last: it leaves the working directory in its installation.
BENCHMARK(BM_OpenWorkspaceOfStampedRecords)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
