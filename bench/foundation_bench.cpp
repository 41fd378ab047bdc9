// Throughput of the value layer's hot paths: dictionary insert and lookup
// (the default 1,024-bucket table against one sized to its entries), string
// hashing, and sorting an array by a named comparison.
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

// Record-identifier-like keys: seconds, a counter and a random part.
std::vector<Ref<NSObject>> stringKeys(size_t n) {
    // A fixed seed makes every call with the same n return equal keys. lookup depends on this to
    // get probes that match its stored keys, and runs stay comparable.
    std::mt19937 rng(42);
    std::vector<Ref<NSObject>> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i)
        keys.push_back(NSString::stringWithFormat("1716200000-%zu%u", i,
                                                  static_cast<unsigned>(rng() % 100000)));
    return keys;
}

// Distinct multiples of 7919: 0, 7919, 15838 and so on. Even for 100,000 keys the largest is
// 791,892,081, which a double holds exactly.
std::vector<Ref<NSObject>> numberKeys(size_t n) {
    std::vector<Ref<NSObject>> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i)
        keys.push_back(NSNumber::numberWithDouble(static_cast<double>(i * 7919)));
    return keys;
}

using KeyMaker = std::vector<Ref<NSObject>> (*)(size_t);

// buckets 0: one bucket per entry.
Ref<NSMutableDictionary> table(uint32_t buckets, size_t n) {
    // With n = 100,000, 0 asks for 100,000 buckets, while 1024 leaves about 98 keys to a bucket on
    // average if the table keeps its size.
    return NSDictionary::dictionaryWithCapacity(buckets ? buckets : static_cast<uint32_t>(n));
}

// The keys are made beforehand, but the table is made and freed inside the loop, so each pass
// inserts into an empty table and the time includes building it.
void insert(benchmark::State& state, KeyMaker keysOf, uint32_t buckets) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Ref<NSObject>> keys = keysOf(n);
    for (auto _ : state) {
        Ref<NSMutableDictionary> d = table(buckets, n);
        for (auto& k : keys)
            d->setObject_forKey(NSNull::null(), k);
        benchmark::DoNotOptimize(d->count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The table is filled once before timing and only read in the loop, so every pass does the same n
// lookups, all for keys that are present.
void lookup(benchmark::State& state, KeyMaker keysOf, uint32_t buckets) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Ref<NSObject>> keys = keysOf(n);
    Ref<NSMutableDictionary> d = table(buckets, n);
    for (auto& k : keys)
        d->setObject_forKey(NSNull::null(), k);
    // Probes are equal objects, not the stored ones, as lookups from parsed text are.
    std::vector<Ref<NSObject>> probes = keysOf(n);
    for (auto _ : state)
        for (auto& p : probes)
            benchmark::DoNotOptimize(d->objectForKey(p));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// BENCHMARK registers a function that takes only the state, and its name labels the result; hence
// one small wrapper for each pairing of key kind and table size.
void BM_DictInsertString1024(benchmark::State& s) {
    insert(s, stringKeys, 1024);
}
void BM_DictInsertStringSized(benchmark::State& s) {
    insert(s, stringKeys, 0);
}
void BM_DictInsertNumber1024(benchmark::State& s) {
    insert(s, numberKeys, 1024);
}
void BM_DictInsertNumberSized(benchmark::State& s) {
    insert(s, numberKeys, 0);
}
void BM_DictLookupString1024(benchmark::State& s) {
    lookup(s, stringKeys, 1024);
}
void BM_DictLookupStringSized(benchmark::State& s) {
    lookup(s, stringKeys, 0);
}
void BM_DictLookupNumber1024(benchmark::State& s) {
    lookup(s, numberKeys, 1024);
}
void BM_DictLookupNumberSized(benchmark::State& s) {
    lookup(s, numberKeys, 0);
}

// The two sizes lie on either side of the fixed table: 1,000 keys fit 1,024 buckets at about one
// each, 100,000 crowd them.
BENCHMARK(BM_DictInsertString1024)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictInsertStringSized)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictInsertNumber1024)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictInsertNumberSized)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictLookupString1024)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictLookupStringSized)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictLookupNumber1024)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DictLookupNumberSized)->Arg(1000)->Arg(100000);

// Membership of identifier sets, as the store keeps them.
void BM_SetMember(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Ref<NSObject>> keys = stringKeys(n);
    Ref<NSMutableSet> set = NSMutableSet::setWithCapacity(static_cast<uint32_t>(n));
    for (auto& k : keys)
        set->addObject(k);
    for (auto _ : state)
        for (auto& k : keys)
            benchmark::DoNotOptimize(set->member(k));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_SetMember)->Arg(10000);

// The argument is the string's length, and the result is reported in bytes per second so that
// short and long strings can be compared.
void BM_StringHash(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    Ref<NSString> s = NSString::stringWithStdString(std::string(len, 'x'));
    for (auto _ : state)
        benchmark::DoNotOptimize(s->hash());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_StringHash)->Arg(16)->Arg(64)->Arg(4096);

void sortBy(benchmark::State& state, KeyMaker keysOf) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Ref<NSObject>> keys = keysOf(n);
    // Number keys are made in ascending order, so without the shuffle the sort would get sorted
    // input. The fixed seed gives the same disorder in every run.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    Ref<NSMutableArray> a = NSMutableArray::arrayWithCapacity(static_cast<uint32_t>(n));
    for (auto& k : keys)
        a->addObject(k);
    // Looked up once outside the loop, so finding the selector is not part of the sorting time.
    SEL compare = SELNAME("compare:");
    // The sort returns a new array and leaves a as it was, so each pass starts from the same
    // shuffled order.
    for (auto _ : state)
        benchmark::DoNotOptimize(a->sortedArrayUsingSelector(compare));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
void BM_SortStrings(benchmark::State& s) {
    sortBy(s, stringKeys);
}
void BM_SortNumbers(benchmark::State& s) {
    sortBy(s, numberKeys);
}
BENCHMARK(BM_SortStrings)->Arg(1000)->Arg(100000);
BENCHMARK(BM_SortNumbers)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
