// RangeSet speed on sets of 10^5 ranges: appending (sequential downloads),
// inserting and removing at random places, membership and complement.

#include "util/RangeSet.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int64_t RANGES = 100000;
// Range i is [STRIDE*i, STRIDE*i + 1]; positions STRIDE*i + 3 touch no range.
constexpr int64_t STRIDE = 5;

util::RangeSet makeSet() {
    util::RangeSet set;
    for (int64_t i = 0; i < RANGES; ++i) set.add(STRIDE * i, STRIDE * i + 1);
    return set;
}

std::vector<int64_t> randomIndices(size_t count) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pick(0, RANGES - 1);
    std::vector<int64_t> out(count);
    for (auto& i : out) i = pick(rng);
    return out;
}

void BM_AddSequentialAppend(benchmark::State& state) {
    for (auto _ : state) {
        util::RangeSet set;
        for (int64_t i = 0; i < RANGES; ++i) set.add(STRIDE * i, STRIDE * i + 1);
        benchmark::DoNotOptimize(set.getRangeCount());
    }
    state.SetItemsProcessed(state.iterations() * RANGES);
}
BENCHMARK(BM_AddSequentialAppend)->Unit(benchmark::kMillisecond);

// A new range in a random gap: a search plus moving the ranges behind it.
void BM_AddRandomInsert(benchmark::State& state) {
    util::RangeSet set = makeSet();
    const auto indices = randomIndices(4096);
    size_t n = 0;
    for (auto _ : state) {
        int64_t pos = STRIDE * indices[n++ % indices.size()] + 3;
        set.add(pos);
        state.PauseTiming();
        set.remove(pos);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRandomInsert)->Unit(benchmark::kMicrosecond);

// Growing an existing range at a random place: search only, nothing moves.
void BM_AddRandomExtend(benchmark::State& state) {
    util::RangeSet set = makeSet();
    const auto indices = randomIndices(4096);
    size_t n = 0;
    for (auto _ : state) {
        int64_t i = indices[n++ % indices.size()];
        set.add(STRIDE * i + 2);  // touches range i
        set.remove(STRIDE * i + 2);  // cuts it back
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_AddRandomExtend);

// Removing a whole range at a random place: the ranges behind it move down.
void BM_RemoveRandomRange(benchmark::State& state) {
    util::RangeSet set = makeSet();
    const auto indices = randomIndices(4096);
    size_t n = 0;
    for (auto _ : state) {
        int64_t i = indices[n++ % indices.size()];
        set.remove(STRIDE * i, STRIDE * i + 1);
        state.PauseTiming();
        set.add(STRIDE * i, STRIDE * i + 1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveRandomRange)->Unit(benchmark::kMicrosecond);

void BM_Contains(benchmark::State& state) {
    const util::RangeSet set = makeSet();
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> pick(0, STRIDE * RANGES);
    std::vector<int64_t> positions(4096);
    for (auto& p : positions) p = pick(rng);
    size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(set.contains(positions[n++ % positions.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Contains);

void BM_Complement(benchmark::State& state) {
    const util::RangeSet set = makeSet();
    for (auto _ : state) {
        util::RangeSet result = set.complement();
        benchmark::DoNotOptimize(result.getRangeCount());
    }
    state.SetItemsProcessed(state.iterations() * RANGES);
}
BENCHMARK(BM_Complement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
