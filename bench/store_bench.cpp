// The object store against SQLite on the same data: record dictionaries of
// 10 string fields, at 1,000, 10,000 and 100,000 records.
//
//  - Open and query: open the container and query every record as a mutable
//    dictionary; the peer opens the database and reads the same rows into
//    the same record dictionaries (and, as a floor, into plain strings).
//    One more run reports the peak memory it took over the data file size,
//    and one its heap allocations per record.
//  - Store one changed record, durable; the peer updates one row with
//    synchronous=FULL, and the floor is one fdatasync of an append of a
//    record's size to a file on the same disk.
//  - Remove one record (stored back outside the timing); the peer deletes
//    one row (inserted back outside the timing).
//  - New record into a free block past n small gaps (removed again outside
//    the timing); the peer inserts one row.
//  - Filling a container record by record, to see that it grows linearly.
//
// Files go to $QEL_BENCH_DIR, or a folder in the working directory: run it
// on a real disk (a tmpfs makes every sync free).
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "foundation/ObjectArena.h"
#include "foundation/Settings.h"
#include "store/LXContainer.h"
#include "store/LXManagedObject.h"

#include "SampleRecords.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {
// Heap allocations of every thread, counted while counting is set
// (constant-initialised: counting works before any constructor runs). The
// program's own malloc stands in front of the C library's.
std::atomic<bool> counting{false};
std::atomic<uint64_t> mallocs{0};
void countMalloc() {
    if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void* malloc(size_t size) {
    countMalloc();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    countMalloc();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    countMalloc();
    return __libc_realloc(p, size);
}

namespace {

using bench::fieldKey;
using bench::fieldValues;
using bench::kFields;
using bench::makeRecord;

bool check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "store_bench: %s\n", what);
        std::exit(1);
    }
    return ok;
}

std::string benchFolder() {
    const char* root = getenv("QEL_BENCH_DIR");
    std::string pattern = std::string(root && *root ? root : ".") + "/qel-store-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    check(mkdtemp(buf.data()) != nullptr, "no folder for the files");
    return buf.data();
}

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

// The files of a container of n records, written the way the container
// writes them (storing them one by one would take a sync each), and the
// same rows in an SQLite database. gap: free bytes left before every entry
// (too few for a record), and one block that takes a record before the last.
struct Fixture {
    int n;
    std::string dir;
    std::string container;
    std::string database;
    int64_t dataSize = 0;

    Fixture(const std::string& root, int records, int gap) : n(records) {
        dir = root + "/" + std::to_string(records) + (gap ? "-gaps" : "");
        std::filesystem::create_directories(dir);
        container = dir + "/records";
        database = dir + "/records.sqlite";
        writeContainer(gap);
        writeDatabase();
        // Written back before anything is measured: otherwise the first
        // syncs measured wait for these files too.
        ::sync();
    }

    void writeContainer(int gap) {
        Ref<LXManagedObject> index = LXManagedObject::managedObject();
        Ref<NSMutableData> data = NSMutableData::data();
        Ref<NSMutableDictionary> pos = NSDictionary::dictionaryWithCapacity(n);
        Ref<NSMutableDictionary> length = NSDictionary::dictionaryWithCapacity(n);
        Ref<NSMutableSet> ids = NSMutableSet::setWithCapacity(n);
        for (int i = 1; i <= n; ++i) {
            Ref<NSMutableDictionary> r = makeRecord(fieldValues(i));
            Ref<LXManagedObject> m = LXManagedObject::managedObject();
            Ref<NSArray> keys = r->attributeKeys();
            for (NSObject* k : *keys)
                m->setObject_forKeyPath(r->valueForKey(as<NSString>(k)), as<NSString>(k));
            m->setObject_forKeyPath(NSNumber::numberWithInt(i), "__meta.id");
            m->setObject_forKeyPath(NSSTR("NSMutableDictionary"), "__meta.type");
            Ref<NSMutableData> entry = NSArchiver::archivedDataWithRootObject(m);
            NSData::cipher(entry->mutableBytes(), entry->length(), Settings::fileKey());
            if (gap) data->setLength(data->length() + (i == n ? 4096 : gap));
            Ref<NSString> id = S(std::to_string(i));
            pos->setObject_forKey(NSNumber::numberWithLong(data->length()), id);
            length->setObject_forKey(NSNumber::numberWithInt(static_cast<int>(entry->length())),
                                     id);
            ids->addObject(id);
            data->appendData(entry);
        }
        dataSize = data->length();
        index->setObject_forKeyPath(NSNumber::numberWithLong(data->length()), "meta.filesize");
        index->setObject_forKeyPath(NSNumber::numberWithInt(n), "meta.maxid");
        index->setObject_forKeyPath(pos, "objects.pos");
        index->setObject_forKeyPath(length, "objects.length");
        index->setObject_forKeyPath(ids, "types.NSMutableDictionary");
        check(data->writeToFile_atomically(S(container + ".qcd"), true),
              "cannot write the data file");
        check(NSArchiver::archiveRootObject_toFile(index, S(container + ".qci")),
              "cannot write the index");
    }

    void writeDatabase() {
        sqlite3* db = nullptr;
        check(sqlite3_open(database.c_str(), &db) == SQLITE_OK, "cannot open the database");
        std::string create = "CREATE TABLE records (id INTEGER PRIMARY KEY";
        for (int f = 0; f < kFields; ++f)
            create += ", f" + std::to_string(f) + " TEXT";
        create += ")";
        check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "create");
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &insert,
                           nullptr);
        for (int i = 1; i <= n; ++i) {
            auto values = fieldValues(i);
            sqlite3_bind_int(insert, 1, i);
            for (int f = 0; f < kFields; ++f)
                sqlite3_bind_text(insert, f + 2, values[f].c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert) == SQLITE_DONE, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
        sqlite3_close(db);
    }
};

struct Files {
    std::string root = benchFolder();
    std::map<std::pair<int, int>, std::unique_ptr<Fixture>> fixtures;
    ~Files() { std::filesystem::remove_all(root); }
};

Files& files() {
    static Files f;
    return f;
}

Fixture& fixture(int records, int gap = 0) {
    auto& slot = files().fixtures[{records, gap}];
    if (!slot) slot = std::make_unique<Fixture>(files().root, records, gap);
    return *slot;
}

sqlite3* openDatabase(const Fixture& f) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    return db;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

// ---- open and query ----

void BM_StoreOpenAndQuery(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    Ref<NSString> name = S(f.container);
    for (auto _ : state) {
        Ref<LXContainer> c = LXContainer::containerWithName(name);
        Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
        check(records->count() == static_cast<uint32_t>(f.n), "query lost records");
        benchmark::DoNotOptimize(records.get());
        state.PauseTiming();
        records = nullptr;
        c = nullptr;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreOpenAndQuery)->Apply(sizes);

void BM_SqliteOpenAndQuery(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(f.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &select, nullptr);
        Ref<NSMutableArray> records = NSMutableArray::array();
        while (sqlite3_step(select) == SQLITE_ROW) {
            Ref<NSMutableDictionary> r = NSDictionary::dictionary();
            for (int k = 0; k < kFields; ++k) {
                const char* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(select, k + 1));
                r->setObject_forKey(NSString::stringWithUTF8String(text ? text : ""), fieldKey(k));
            }
            records->addObject(r);
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        check(records->count() == static_cast<uint32_t>(f.n), "select lost rows");
        benchmark::DoNotOptimize(records.get());
        state.PauseTiming();
        records = nullptr;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SqliteOpenAndQuery)->Apply(sizes);

// The floor: rows into plain strings, no objects.
void BM_SqliteOpenAndQueryStrings(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(f.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &select, nullptr);
        std::vector<std::array<std::string, kFields>> rows;
        rows.reserve(f.n);
        while (sqlite3_step(select) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            for (int k = 0; k < kFields; ++k) {
                const char* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(select, k + 1));
                row[k] = text ? text : "";
            }
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        check(rows.size() == static_cast<size_t>(f.n), "select lost rows");
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_SqliteOpenAndQueryStrings)->Apply(sizes);

// Heap allocations per record of one open and query, and the bytes of the
// object blocks it fills (instructions: run it
// under valgrind --tool=callgrind, which counts them where the processor's
// counters are not available).
void BM_StoreOpenAndQueryCosts(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    Ref<NSString> name = S(f.container);
    double allocations = 0;
    double arenaBytes = 0;
    {
        // As in the loop above: the load before warms the string tables.
        Ref<LXContainer> c = LXContainer::containerWithName(name);
        check(c->query(NSMutableDictionary::classObject())->count() == static_cast<uint32_t>(f.n),
              "query lost records");
    }
    for (auto _ : state) {
        uint64_t mallocsBefore = mallocs.load();
        size_t blocksBefore = ObjectArena::liveBlocks();
        counting = true;
        {
            Ref<LXContainer> c = LXContainer::containerWithName(name);
            Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
            check(records->count() == static_cast<uint32_t>(f.n), "query lost records");
            state.PauseTiming();
            counting = false;
            allocations = static_cast<double>(mallocs.load() - mallocsBefore) / f.n;
            // The blocks the loaded objects fill, the index's included.
            arenaBytes = static_cast<double>((ObjectArena::liveBlocks() - blocksBefore) *
                                             ObjectArena::kBlockSize) /
                         f.n;
        }
        state.ResumeTiming();
    }
    state.counters["allocations_per_record"] = allocations;
    state.counters["block_bytes_per_record"] = arenaBytes;
}
BENCHMARK(BM_StoreOpenAndQueryCosts)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// kB of the process's resident set now, or its peak since the last reset.
long residentKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
    return 0;
}

// Peak memory of one open and query over the data file's size.
void BM_StoreOpenAndQueryPeakMemory(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    Ref<NSString> name = S(f.container);
    double ratio = 0;
    for (auto _ : state) {
        // Memory freed earlier (the fixture's) goes back first, or the load
        // would reuse it unseen.
        malloc_trim(0);
        long before = residentKb("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak
        {
            Ref<LXContainer> c = LXContainer::containerWithName(name);
            Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
            check(records->count() == static_cast<uint32_t>(f.n), "query lost records");
        }
        long peak = residentKb("VmHWM:");
        ratio = (peak - before) * 1024.0 / static_cast<double>(f.dataSize);
    }
    state.counters["peak_over_data"] = ratio;
}
BENCHMARK(BM_StoreOpenAndQueryPeakMemory)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- one durable store ----

void BM_StoreOneChangedRecord(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    Ref<LXContainer> c = LXContainer::containerWithName(S(f.container));
    Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
    check(records->count() == static_cast<uint32_t>(f.n), "query lost records");
    auto* record = as<NSMutableDictionary>(records->objectAtIndex(f.n / 2));
    int round = 0;
    for (auto _ : state) {
        record->setObject_forKey(NSString::stringWithFormat("changed %d", ++round), NSSTR("note"));
        check(c->set(record) > 0, "store failed");
    }
}
BENCHMARK(BM_StoreOneChangedRecord)->Apply(sizes);

// The floor of a durable store: append a record's bytes to a file in the
// same folder and fdatasync it.
void BM_FdatasyncOfAnAppend(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string path = f.dir + "/append";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    check(fd >= 0, "cannot create the append file");
    std::vector<char> bytes(static_cast<size_t>(f.dataSize / f.n), 'x');
    for (auto _ : state) {
        check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
              "append failed");
        check(::fdatasync(fd) == 0, "fdatasync failed");
    }
    ::close(fd);
    ::unlink(path.c_str());
}
BENCHMARK(BM_FdatasyncOfAnAppend)->Apply(sizes);

void BM_SqliteUpdateOneRow(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    sqlite3* db = openDatabase(f);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE records SET f9 = ? WHERE id = ?", -1, &update, nullptr);
    int round = 0;
    for (auto _ : state) {
        std::string note = "changed " + std::to_string(++round);
        sqlite3_bind_text(update, 1, note.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 2, f.n / 2);
        check(sqlite3_step(update) == SQLITE_DONE, "update failed");
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpdateOneRow)->Apply(sizes);

// ---- one removal ----

void BM_StoreRemoveOneRecord(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    Ref<LXContainer> c = LXContainer::containerWithName(S(f.container));
    Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
    check(records->count() == static_cast<uint32_t>(f.n), "query lost records");
    for (auto _ : state) {
        state.PauseTiming();
        Ref<NSMutableDictionary> r = makeRecord(fieldValues(f.n + 1));
        check(c->set(r) > 0, "store failed");
        state.ResumeTiming();
        c->delete_(r);
    }
}
BENCHMARK(BM_StoreRemoveOneRecord)->Apply(sizes);

void BM_SqliteDeleteOneRow(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    sqlite3* db = openDatabase(f);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records (id, f0) VALUES (?, 'x')", -1, &insert, nullptr);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM records WHERE id = ?", -1, &remove, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_bind_int(insert, 1, f.n + 1);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert failed");
        sqlite3_reset(insert);
        state.ResumeTiming();
        sqlite3_bind_int(remove, 1, f.n + 1);
        check(sqlite3_step(remove) == SQLITE_DONE, "delete failed");
        sqlite3_reset(remove);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteDeleteOneRow)->Apply(sizes);

// ---- a new record into a free block past n small gaps ----

void BM_StoreNewRecordIntoFreeBlock(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)), 16);
    Ref<LXContainer> c = LXContainer::containerWithName(S(f.container));
    for (auto _ : state) {
        Ref<NSMutableDictionary> r = makeRecord(fieldValues(f.n + 1));
        check(c->set(r) > 0, "store failed");
        state.PauseTiming();
        c->delete_(r);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreNewRecordIntoFreeBlock)->Apply(sizes);

void BM_SqliteInsertOneRow(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    sqlite3* db = openDatabase(f);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &insert,
                       nullptr);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM records WHERE id = ?", -1, &remove, nullptr);
    auto values = fieldValues(f.n + 1);
    for (auto _ : state) {
        sqlite3_bind_int(insert, 1, f.n + 1);
        for (int k = 0; k < kFields; ++k)
            sqlite3_bind_text(insert, k + 2, values[k].c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert failed");
        sqlite3_reset(insert);
        state.PauseTiming();
        sqlite3_bind_int(remove, 1, f.n + 1);
        check(sqlite3_step(remove) == SQLITE_DONE, "delete failed");
        sqlite3_reset(remove);
        state.ResumeTiming();
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteInsertOneRow)->Apply(sizes);

// ---- filling record by record ----

void BM_StoreFillOneByOne(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = files().root + "/fill-" + std::to_string(n);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Ref<LXContainer> c = LXContainer::containerWithName(S(dir + "/records"));
        std::vector<Ref<NSMutableDictionary>> records;
        for (int i = 1; i <= n; ++i)
            records.push_back(makeRecord(fieldValues(i)));
        state.ResumeTiming();
        for (auto& r : records)
            check(c->set(r) > 0, "store failed");
    }
}
BENCHMARK(BM_StoreFillOneByOne)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
