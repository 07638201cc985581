// Raw throughput of one platform HTTP connection reading a 256 MiB body from
// the test origin over loopback, beside the curl tool fetching the same URL
// to /dev/null in the same run. The two alternate several times; the ratio
// printed at the end compares the best run of each (the machine may be busy
// with other work, and the best run is the least disturbed one).
#include "platform/HttpURLConnection.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr size_t BODY_BYTES = 256u << 20;

testsupport::TestOrigin& origin() {
    static testsupport::TestOrigin* o = [] {
        auto* server = new testsupport::TestOrigin();
        std::string content(BODY_BYTES, '\0');
        for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
        server->putContent("/big", std::move(content));
        return server;
    }();
    return *o;
}

// Best seconds per body.
double platformBest = 1e9, curlBest = 1e9;

void BM_PlatformConnection(benchmark::State& state) {
    const std::string url = origin().url("/big");
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto c = std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(url).openConnection());
        auto in = c->getInputStream();
        size_t total = 0;
        for (int32_t n; (n = in->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) >= 0;)
            total += static_cast<size_t>(n);
        in->close();
        if (total != BODY_BYTES) state.SkipWithError("short body");
        if (state.range(0) == (256 << 10))
            platformBest = std::min(platformBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY_BYTES));
}

void BM_CurlTool(benchmark::State& state) {
    const std::string url = origin().url("/big");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl not found");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        curlBest = std::min(curlBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY_BYTES));
}

// Alternating registrations, so both see the same machine state.
BENCHMARK(BM_CurlTool)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformConnection)->Arg(256 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformConnection)->Arg(256 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformConnection)->Arg(256 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// Smaller reads, for comparison.
BENCHMARK(BM_PlatformConnection)->Arg(64 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformConnection)->Arg(8 << 10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (platformBest < 1e9 && curlBest < 1e9) {
        double mine = BODY_BYTES / platformBest / (1 << 20);
        double curl = BODY_BYTES / curlBest / (1 << 20);
        std::printf("best runs: platform connection (256 KiB reads) %.0f MiB/s, curl tool %.0f MiB/s, ratio %.2f\n",
                    mine, curl, mine / curl);
    }
    return 0;
}
