// Bookkeeping cost of a whole download: a 1 GiB file fetched in requests cut
// from the highest-priority range and written in 16 KiB pieces, with the
// calls the scheduler makes around them (the flow snapshot for its request
// header, the canceled test before each request, the received test after
// each write). The counter cpu_s_per_MB is the CPU time spent per megabyte
// of the file.

#include "kelvra/DownloadManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using kelvra::DownloadManager;
using util::Range;
using util::RangeSet;

namespace {

constexpr int64_t FILE_SIZE = int64_t{1} << 30;
constexpr int64_t WRITE = 16 << 10;
constexpr int64_t MEGABYTE = 1 << 20;

class CountingSink : public DownloadManager::EventSink {
public:
    void flowScheduled(DownloadManager&, RangeSet flow) override { count(flow); }
    void goalChanged(DownloadManager&, RangeSet goal) override { count(goal); }
    void goalMet(DownloadManager&, RangeSet goal) override { count(goal); }
    void fileSizeDiscovered(DownloadManager&, int64_t) override { ++events; }
    int64_t events = 0;

private:
    void count(const RangeSet& rs) {
        ++events;
        benchmark::DoNotOptimize(rs.getRangeCount());
    }
};

// One running request: the bytes it still owes, written from its start.
struct Request {
    Range range;
    int64_t next;
};

// A client that wants the whole file: goal and flow from 0 upward, clipped
// once the size is known.
std::unique_ptr<DownloadManager> startDownload(const std::shared_ptr<CountingSink>& sink) {
    auto dm = std::make_unique<DownloadManager>(sink);
    dm->setGoal(RangeSet(Range(0, true)));
    dm->schedule(Range(0, true));
    dm->setFileSize(FILE_SIZE);
    return dm;
}

// What the scheduler does to start a request of at most `length` bytes, from
// the start of the highest-priority range or from its end.
std::optional<Request> startRequest(DownloadManager& dm, int64_t length, bool fromEnd) {
    benchmark::DoNotOptimize(dm.scheduledSnapshot().size());
    std::optional<Range> hp = dm.getHighestPriorityRange();
    if (!hp.has_value()) return std::nullopt;
    benchmark::DoNotOptimize(dm.isPartiallyCanceled(*hp));
    int64_t min = fromEnd ? std::max(hp->getMin(), hp->getMax() - length + 1) : hp->getMin();
    int64_t max = fromEnd ? hp->getMax() : std::min(hp->getMax(), hp->getMin() + length - 1);
    Range piece(min, max);
    dm.pending(RangeSet(piece));
    return Request{piece, min};
}

// One write of the request; false once it owes nothing more.
bool writeOnce(DownloadManager& dm, Request& request) {
    int64_t end = std::min(request.next + WRITE - 1, request.range.getMax());
    dm.received(RangeSet(Range(request.next, end)));
    request.next = end + 1;
    if (request.next > request.range.getMax()) return false;
    return !dm.isReceived(RangeSet(Range(request.next, request.range.getMax())));
}

void finish(benchmark::State& state, DownloadManager& dm) {
    if (!dm.isDownloadComplete() || dm.hasAvailableFlows()) state.SkipWithError("download incomplete");
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * FILE_SIZE);
    state.counters["cpu_s_per_MB"] = benchmark::Counter(
        static_cast<double>(FILE_SIZE / MEGABYTE),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One source, requests of 1 MiB one after the other.
void BM_OneSource(benchmark::State& state) {
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        auto dm = startDownload(sink);
        while (auto request = startRequest(*dm, MEGABYTE, false)) {
            while (writeOnce(*dm, *request)) {
            }
        }
        finish(state, *dm);
    }
    report(state);
}
BENCHMARK(BM_OneSource)->Unit(benchmark::kMillisecond);

// Several sources whose writes interleave; every other source is served from
// the end of the wanted range, as slow sources are, so the received and
// pending sets hold several ranges at once.
void BM_InterleavedSources(benchmark::State& state) {
    const auto sources = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        auto dm = startDownload(sink);
        std::vector<std::optional<Request>> running(sources);
        bool active = true;
        while (active) {
            active = false;
            for (size_t s = 0; s < sources; ++s) {
                if (!running[s].has_value()) running[s] = startRequest(*dm, 256 << 10, s % 2 == 1);
                if (!running[s].has_value()) continue;
                active = true;
                if (!writeOnce(*dm, *running[s])) running[s].reset();
            }
        }
        finish(state, *dm);
    }
    report(state);
}
BENCHMARK(BM_InterleavedSources)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond);

// A reader streaming the file schedules the 64 KiB it reads next as an urgent
// flow of its own before each request, on top of the whole-file flow.
void BM_StreamingReader(benchmark::State& state) {
    constexpr int64_t READ_AHEAD = 64 << 10;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        auto dm = startDownload(sink);
        int64_t readPosition = 0;
        while (true) {
            if (readPosition < FILE_SIZE) {
                dm->schedule(Range(readPosition, std::min(readPosition + READ_AHEAD, FILE_SIZE) - 1));
                readPosition += READ_AHEAD;
            }
            auto request = startRequest(*dm, 4 * WRITE, false);
            if (!request.has_value()) break;
            while (writeOnce(*dm, *request)) {
            }
        }
        finish(state, *dm);
    }
    report(state);
}
BENCHMARK(BM_StreamingReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
