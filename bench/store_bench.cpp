// The object store against SQLite on the same data: 10,000 record
// dictionaries of 10 string fields.
//
//  - Open and query: open the container and query every record as a mutable
//    dictionary; the peer opens the database and reads the same rows into
//    the same record dictionaries (and, as a floor, into plain strings).
//  - Store one changed record: change one field of one record of the
//    10,000 and store it (fsync of the data file, atomic rewrite of the whole
//    index); the peer updates one row with synchronous=FULL.
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "foundation/Settings.h"
#include "store/LXContainer.h"
#include "store/LXManagedObject.h"

#include "SampleRecords.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 10000;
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

// The files of a 10,000-record container, written the way the container
// writes them (storing them one by one would rewrite the index 10,000
// times), and the same rows in an SQLite database.
struct Fixture {
    std::string dir;
    std::string container;
    std::string database;

    Fixture() {
        char pattern[] = "/tmp/qel-store-bench-XXXXXX";
        dir = check(mkdtemp(pattern), "no temporary folder") ? pattern : "";
        container = dir + "/records";
        database = dir + "/records.sqlite";
        writeContainer();
        writeDatabase();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    void writeContainer() {
        Ref<LXManagedObject> index = LXManagedObject::managedObject();
        Ref<NSMutableData> data = NSMutableData::data();
        Ref<NSMutableDictionary> pos = NSDictionary::dictionaryWithCapacity(kRecords);
        Ref<NSMutableDictionary> length = NSDictionary::dictionaryWithCapacity(kRecords);
        Ref<NSMutableSet> ids = NSMutableSet::setWithCapacity(kRecords);
        for (int i = 1; i <= kRecords; ++i) {
            Ref<NSMutableDictionary> r = makeRecord(fieldValues(i));
            Ref<LXManagedObject> m = LXManagedObject::managedObject();
            Ref<NSArray> keys = r->attributeKeys();
            for (NSObject* k : *keys)
                m->setObject_forKeyPath(r->valueForKey(as<NSString>(k)), as<NSString>(k));
            m->setObject_forKeyPath(NSNumber::numberWithInt(i), NSSTR("__meta.id"));
            m->setObject_forKeyPath(NSSTR("NSMutableDictionary"), NSSTR("__meta.type"));
            Ref<NSMutableData> entry = NSArchiver::archivedDataWithRootObject(m);
            NSData::cipher(entry->mutableBytes(), entry->length(), Settings::fileKey());
            Ref<NSString> id = NSString::stringWithStdString(std::to_string(i));
            pos->setObject_forKey(NSNumber::numberWithLong(data->length()), id);
            length->setObject_forKey(NSNumber::numberWithInt(static_cast<int>(entry->length())),
                                     id);
            ids->addObject(id);
            data->appendData(entry);
        }
        index->setObject_forKeyPath(NSNumber::numberWithLong(data->length()),
                                    NSSTR("meta.filesize"));
        index->setObject_forKeyPath(NSNumber::numberWithInt(kRecords), NSSTR("meta.maxid"));
        index->setObject_forKeyPath(pos, NSSTR("objects.pos"));
        index->setObject_forKeyPath(length, NSSTR("objects.length"));
        index->setObject_forKeyPath(ids, NSSTR("types.NSMutableDictionary"));
        check(data->writeToFile_atomically(NSString::stringWithStdString(container + ".qcd"), true),
              "cannot write the data file");
        check(NSArchiver::archiveRootObject_toFile(
                  index, NSString::stringWithStdString(container + ".qci")),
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
        for (int i = 1; i <= kRecords; ++i) {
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

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- open and query ----

void BM_StoreOpenAndQuery(benchmark::State& state) {
    NSString* name = NSString::stringWithStdString(fixture().container).leak();
    for (auto _ : state) {
        Ref<LXContainer> c = LXContainer::containerWithName(name);
        Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
        check(records->count() == kRecords, "query lost records");
        benchmark::DoNotOptimize(records.get());
        state.PauseTiming();
        records = nullptr;
        c = nullptr;
        state.ResumeTiming();
    }
    name->release();
}
BENCHMARK(BM_StoreOpenAndQuery)->Unit(benchmark::kMillisecond);

void BM_SqliteOpenAndQuery(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(fixture().database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &select, nullptr);
        Ref<NSMutableArray> records = NSMutableArray::array();
        while (sqlite3_step(select) == SQLITE_ROW) {
            Ref<NSMutableDictionary> r = NSDictionary::dictionary();
            for (int f = 0; f < kFields; ++f) {
                const char* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(select, f + 1));
                r->setObject_forKey(NSString::stringWithUTF8String(text ? text : ""), fieldKey(f));
            }
            records->addObject(r);
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        check(records->count() == kRecords, "select lost rows");
        benchmark::DoNotOptimize(records.get());
        state.PauseTiming();
        records = nullptr;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SqliteOpenAndQuery)->Unit(benchmark::kMillisecond);

// The floor: rows into plain strings, no objects.
void BM_SqliteOpenAndQueryStrings(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(fixture().database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &select, nullptr);
        std::vector<std::array<std::string, kFields>> rows;
        rows.reserve(kRecords);
        while (sqlite3_step(select) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            for (int f = 0; f < kFields; ++f) {
                const char* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(select, f + 1));
                row[f] = text ? text : "";
            }
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        check(rows.size() == kRecords, "select lost rows");
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_SqliteOpenAndQueryStrings)->Unit(benchmark::kMillisecond);

// ---- store one changed record ----

void BM_StoreOneChangedRecord(benchmark::State& state) {
    Ref<LXContainer> c =
        LXContainer::containerWithName(NSString::stringWithStdString(fixture().container));
    Ref<NSMutableArray> records = c->query(NSMutableDictionary::classObject());
    check(records->count() == kRecords, "query lost records");
    auto* record = as<NSMutableDictionary>(records->objectAtIndex(kRecords / 2));
    int round = 0;
    for (auto _ : state) {
        record->setObject_forKey(NSString::stringWithFormat("changed %d", ++round), NSSTR("note"));
        check(c->set(record) > 0, "store failed");
    }
}
BENCHMARK(BM_StoreOneChangedRecord)->Unit(benchmark::kMillisecond);

void BM_SqliteUpdateOneRow(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(fixture().database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE records SET f9 = ? WHERE id = ?", -1, &update, nullptr);
    int round = 0;
    for (auto _ : state) {
        std::string note = "changed " + std::to_string(++round);
        sqlite3_bind_text(update, 1, note.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 2, kRecords / 2);
        check(sqlite3_step(update) == SQLITE_DONE, "update failed");
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpdateOneRow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
