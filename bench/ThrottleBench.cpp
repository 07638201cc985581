// The rate a ThrottleInputStream delivers at 100 kB/s over 3 s, alone and
// as one of two streams sharing one throttle. Prints the measured rates and
// their deviation from the limit at the end.
#include "platform/InputStream.h"
#include "throttle/BasicThrottle.h"
#include "throttle/ThrottleInputStream.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Measures how closely a throttle holds its limit by pulling from a source that never runs dry for
// a fixed time. Each benchmark wraps Endless in a ThrottleInputStream, lets drain count the bytes,
// and divides by the time that really passed. The rates stay in two globals, which main reports
// against the limit after the library has finished. Bytes per millisecond and kB/s are the same
// number, so nothing is converted.
constexpr double RATE_BYTES_PER_MS = 100.0;  // 100 kB/s
constexpr int64_t RUN_MILLIS = 3000;

// An endless source of bytes.
class Endless : public platform::InputStream {
public:
    using InputStream::read;
    // Fills the whole request at once and never ends, so the source itself does not hold the
    // reader back.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        std::memset(buf + off, 'x', static_cast<size_t>(len));
        return len;
    }
};

// Reads from in until the deadline; returns the bytes delivered.
int64_t drain(platform::InputStream& in, std::chrono::steady_clock::time_point until) {
    // The deadline is checked only between reads, so the last read can end after it. That is why
    // callers divide by measured time and not by RUN_MILLIS.
    std::vector<uint8_t> buf(65536);
    int64_t total = 0;
    while (std::chrono::steady_clock::now() < until) total += in.read(buf.data(), 0, static_cast<int32_t>(buf.size()));
    return total;
}

double singleRate = 0, sharedRate = 0;

void BM_OneStream(benchmark::State& state) {
    for (auto _ : state) {
        // A new throttle for each iteration, so no state carries over from an earlier one.
        auto th = std::make_shared<throttle::BasicThrottle>(RATE_BYTES_PER_MS);
        throttle::ThrottleInputStream in(std::make_shared<Endless>(), th);
        auto start = std::chrono::steady_clock::now();
        int64_t bytes = drain(in, start + std::chrono::milliseconds(RUN_MILLIS));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        singleRate = static_cast<double>(bytes) / ms;
        state.counters["bytes_per_ms"] = singleRate;
    }
}

void BM_TwoStreamsOneThrottle(benchmark::State& state) {
    for (auto _ : state) {
        auto th = std::make_shared<throttle::BasicThrottle>(RATE_BYTES_PER_MS);
        auto start = std::chrono::steady_clock::now();
        // Both readers share one deadline, fixed before the threads start.
        auto until = start + std::chrono::milliseconds(RUN_MILLIS);
        std::atomic<int64_t> total{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 2; ++i) {
            // Each reader has its own stream and source, and only the throttle is shared. The
            // captured locals stay valid because the threads are joined before the iteration ends.
            readers.emplace_back([&] {
                throttle::ThrottleInputStream in(std::make_shared<Endless>(), th);
                total += drain(in, until);
            });
        }
        for (auto& r : readers) r.join();
        // Taken after both joins, so the time covers the slower reader too.
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        sharedRate = static_cast<double>(total.load()) / ms;
        state.counters["bytes_per_ms"] = sharedRate;
    }
}

BENCHMARK(BM_OneStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoStreamsOneThrottle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto report = [](const char* what, double rate) {
        // A rate of 0 means the benchmark did not run, for instance under a filter. Otherwise 103
        // bytes/ms prints as +3.0 %.
        if (rate <= 0) return;
        std::printf("%s: %.1f kB/s against a limit of %.0f kB/s (%+.1f %%)\n", what, rate, RATE_BYTES_PER_MS,
                    (rate / RATE_BYTES_PER_MS - 1) * 100);
    };
    report("one stream", singleRate);
    report("two streams sharing one throttle, together", sharedRate);
    return 0;
}
