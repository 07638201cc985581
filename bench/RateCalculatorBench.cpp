// Cost of feeding a rate calculator: the per-chunk update of every download
// source, and the rate query that walks the whole ring.
#include "util/RateCalculator.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void BM_UpdateWithinInterval(benchmark::State& state) {
    util::RateCalculator calc;
    int64_t t = 0;
    for (auto _ : state) {
        calc.update(1460, t);
        benchmark::DoNotOptimize(calc);
    }
}
BENCHMARK(BM_UpdateWithinInterval);

void BM_UpdateClosingEveryInterval(benchmark::State& state) {
    util::RateCalculator calc;
    int64_t t = 0;
    for (auto _ : state) {
        t += 300;
        calc.update(1460, t);
        benchmark::DoNotOptimize(calc);
    }
}
BENCHMARK(BM_UpdateClosingEveryInterval);

void BM_UpdateWithClock(benchmark::State& state) {
    util::RateCalculator calc;
    for (auto _ : state) {
        calc.update(1460);
        benchmark::DoNotOptimize(calc);
    }
}
BENCHMARK(BM_UpdateWithClock);

void BM_GetRateFullRing(benchmark::State& state) {
    util::RateCalculator calc;
    int64_t t = 0;
    for (int i = 0; i < 200; ++i) calc.update(1460, t += 300);
    for (auto _ : state) benchmark::DoNotOptimize(calc.getRate(t));
}
BENCHMARK(BM_GetRateFullRing);

}  // namespace

BENCHMARK_MAIN();
