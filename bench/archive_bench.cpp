// Archive throughput: 10,000 record-like dictionaries of 10 string fields,
// archived one by one (as container entries are) and read back. The baseline
// copies the same texts into one byte buffer, the floor any encoding pays.
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSUnarchiver.h"

#include "SampleRecords.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Every benchmark here handles this many records per pass, and the item counts multiply by it.
constexpr int kRecords = 10000;

// Built on the first call and kept for the whole run, so all benchmarks work on the same objects.
// Call it before the timing loop, or the first pass also pays for making the records.
const std::vector<Ref<NSMutableDictionary>>& records() {
    static const std::vector<Ref<NSMutableDictionary>> all = [] {
        std::vector<Ref<NSMutableDictionary>> out;
        for (int i = 0; i < kRecords; ++i) {
            Ref<NSMutableDictionary> r = bench::makeRecord(bench::fieldValues(i));
            out.push_back(r);
        }
        return out;
    }();
    return all;
}

// One archive per record, in the order of records(), made once and then only read.
const std::vector<Ref<NSMutableData>>& archives() {
    static const std::vector<Ref<NSMutableData>> all = [] {
        std::vector<Ref<NSMutableData>> out;
        for (const auto& r : records())
            out.push_back(NSArchiver::archivedDataWithRootObject(r));
        return out;
    }();
    return all;
}

// The summed size of the single archives. All benchmarks in this file report their byte rate
// against it, so the rates compare directly although the baseline copies fewer or other bytes.
int64_t archiveBytes() {
    int64_t n = 0;
    for (const auto& a : archives())
        n += a->length();
    return n;
}

void BM_ArchiveRecords(benchmark::State& state) {
    const auto& rs = records();
    for (auto _ : state) {
        for (const auto& r : rs) {
            // The archive is freed at the end of each turn, so its release is part of the measured
            // time.
            Ref<NSMutableData> data = NSArchiver::archivedDataWithRootObject(r);
            benchmark::DoNotOptimize(data.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    // Called after the loop, so making the archives on first use is not timed.
    state.SetBytesProcessed(state.iterations() * archiveBytes());
}
BENCHMARK(BM_ArchiveRecords)->Unit(benchmark::kMillisecond);

void BM_UnarchiveRecords(benchmark::State& state) {
    const auto& as = archives();
    for (auto _ : state) {
        for (const auto& a : as) {
            Ref<NSObject> r = NSUnarchiver::unarchiveObjectWithData(a);
            benchmark::DoNotOptimize(r.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * archiveBytes());
}
BENCHMARK(BM_UnarchiveRecords)->Unit(benchmark::kMillisecond);

// All records as one array: one writer, one reader, one large buffer.
void BM_RoundTripOneArray(benchmark::State& state) {
    // Filled once outside the loop; only archiving and reading back are measured.
    Ref<NSMutableArray> all = NSArray::array();
    for (const auto& r : records())
        all->addObject(r);
    for (auto _ : state) {
        Ref<NSMutableData> data = NSArchiver::archivedDataWithRootObject(all);
        Ref<NSObject> back = NSUnarchiver::unarchiveObjectWithData(data);
        benchmark::DoNotOptimize(back.get());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    // Counts the bytes of the single archives, not the size of this one large archive.
    state.SetBytesProcessed(state.iterations() * archiveBytes());
}
BENCHMARK(BM_RoundTripOneArray)->Unit(benchmark::kMillisecond);

void BM_BaselineCopyTexts(benchmark::State& state) {
    const auto& rs = records();
    // Lives across passes: clear() keeps the capacity, so after the first pass the buffer need not
    // grow and mainly the copying is left.
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        for (const auto& r : rs)
            r->forEach([&](NSObject* k, NSObject* v) {
                // The cast is unchecked and holds because makeRecord stores only strings, both as
                // keys and as values.
                for (NSObject* o : {k, v}) {
                    std::string_view t = static_cast<NSString*>(o)->view();
                    out.insert(out.end(), t.begin(), t.end());
                }
            });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * archiveBytes());
}
BENCHMARK(BM_BaselineCopyTexts)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
