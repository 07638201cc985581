// Cache hits through the cache connection (DurovoVezizConnection::createUrl), in process, on a warm cache:
// bytes/s and first-byte latency of a 1 MiB object and of a 64 KiB range,
// with 1 and 32 threads; and the first byte of a second reader that joins a
// download from a throttled origin. Beside it, in the same run, nginx's
// proxy_cache (the peer configuration in shared/bench-peers) serving the same
// warm 1 MiB object over one keep-alive connection (wrk -t1 -c1) and over 32.
// Prints the figures and the ratios cache connection / nginx.
//
//   bench_cachehit [--seconds S] [--joins N]
//
// nginx and wrk come from scripts/setup --bench-tools; without them only the
// in-process figures are printed. The peer configuration is read from
// $TANDRIX_BENCH_PEERS (default /work/shared/bench-peers); its ports are moved
// to free ones so that runs beside other benchmarks do not meet.

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "platform/InputStream.h"
#include "support/TestCachePolicy.h"
#include "support/TestOrigin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t MIB = 1024 * 1024;
constexpr int64_t RANGE = 64 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Result {
    double bytesPerSecond = 0;
    double firstByteP50 = 0;
    double firstByteP99 = 0;
    size_t requests = 0;
};

class Cache {
public:
    explicit Cache(const std::filesystem::path& dir) {
        context_ = std::make_shared<durovoveziz::DurovoVezizContext>();
        context_->setBaseDir(dir);
        context_->setNumConnections(4);
        policy_.installOn(*context_);
        context_->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context_->init();
    }
    ~Cache() { context_->shutdown(); }

    // One GET; the milliseconds to the first body byte, and the bytes read.
    std::pair<double, int64_t> get(const std::string& url, const std::optional<std::string>& range) {
        const auto t0 = Clock::now();
        auto conn = durovoveziz::DurovoVezizConnection::createUrl(context_, url).openConnection();
        if (range) conn->setRequestProperty("Range", *range);
        auto in = conn->getInputStream();
        thread_local std::vector<uint8_t> buf(256 * 1024);
        int64_t total = 0;
        double first = -1;
        for (int32_t n; (n = in->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) > 0;) {
            if (first < 0) first = ms(Clock::now() - t0);
            total += n;
        }
        in->close();
        return {first, total};
    }

    void waitForDownloadsToSettle() {
        auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context_->getFileStore());
        for (int i = 0; store && i < 1000 && store->getLifeCycleCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    testsupport::TestCachePolicy policy_;
};

Result hits(Cache& cache, const std::string& url, const std::optional<std::string>& range, int threads,
            double seconds) {
    std::mutex lock;
    std::vector<double> firsts;
    std::atomic<int64_t> bytes{0};
    std::atomic<size_t> requests{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < end) {
                auto [first, n] = cache.get(url, range);
                mine.push_back(first);
                bytes += n;
                ++requests;
            }
            std::lock_guard<std::mutex> g(lock);
            firsts.insert(firsts.end(), mine.begin(), mine.end());
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    Result r;
    r.bytesPerSecond = static_cast<double>(bytes.load()) / elapsed;
    r.firstByteP50 = percentile(firsts, 0.5);
    r.firstByteP99 = percentile(firsts, 0.99);
    r.requests = requests.load();
    return r;
}

// ---- nginx beside it

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    ::close(fd);
    return ntohs(in.sin_port);
}

int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    command += out ? "2>&1" : ">/dev/null 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int rc = ::pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool have(const char* tool) { return run({"sh", "-c", std::string("command -v ") + tool}) == 0; }

double unitBytes(const std::string& text) {
    double v = std::atof(text.c_str());
    if (text.find("GB") != std::string::npos) return v * 1024 * 1024 * 1024;
    if (text.find("MB") != std::string::npos) return v * 1024 * 1024;
    if (text.find("KB") != std::string::npos) return v * 1024;
    return v;
}

// wrk's Transfer/sec, in bytes per second; 0 when it did not run.
double wrk(const std::string& url, int connections, double seconds) {
    std::string out;
    const std::string c = std::to_string(connections);
    const std::string t = std::to_string(std::min(connections, 4));
    if (run({"wrk", "-t" + t, "-c" + c, "-d" + std::to_string(static_cast<int>(seconds + 0.5)) + "s", url}, &out) != 0)
        return 0;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Transfer/sec:\\s*([0-9.]+[KMG]?B)"))) return 0;
    if (out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "nginx answered with errors:\n%s\n", out.c_str());
        return 0;
    }
    return unitBytes(m[1].str());
}

class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& peers, const std::string& object) : dir_(dir) {
        std::ifstream in(peers + "/nginx.conf");
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = std::regex_replace(text.str(), std::regex("\\$ANCHORS"), dir.string());
        // Each fixed port of the peer configuration moves to a free one.
        for (int port = 18080; port <= 18099; ++port) {
            const int moved = freePort();
            if (port == 18080) originPort_ = moved;
            if (port == 18082) cachePort_ = moved;
            conf = std::regex_replace(conf, std::regex(":" + std::to_string(port) + "\\b"), ":" + std::to_string(moved));
        }
        for (const char* sub : {"logs", "tmp", "www", "cache", "cache2"}) std::filesystem::create_directories(dir / sub);
        std::ofstream(dir / "nginx.conf") << conf;
        std::ofstream(dir / "www" / "object", std::ios::binary) << object;
        started_ = run({"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/"}) == 0;
    }
    ~Nginx() {
        if (started_) run({"nginx", "-c", (dir_ / "nginx.conf").string(), "-p", dir_.string() + "/", "-s", "stop"});
    }
    bool started() const { return started_; }
    std::string cacheUrl() const { return "http://127.0.0.1:" + std::to_string(cachePort_) + "/object"; }

private:
    std::filesystem::path dir_;
    int originPort_ = 0;
    int cachePort_ = 0;
    bool started_ = false;
};

// ---- a second reader joining a running download

std::vector<double> joins(Cache& cache, testsupport::TestOrigin& origin, int count) {
    std::vector<double> firsts;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/slow" + std::to_string(i);
        auto resource = testsupport::OriginResource::of(std::string(256 * 1024, static_cast<char>('a' + i % 26)));
        resource.headers = {{"Cache-Control", "max-age=3600"}};
        resource.faults.bytesPerSecond = 512 * 1024;
        origin.put(path, resource);
        const size_t before = origin.requestCount();
        std::thread first([&] { cache.get(origin.url(path), std::nullopt); });
        while (origin.requestCount() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto [ms, n] = cache.get(origin.url(path), std::nullopt);
        (void)n;
        firsts.push_back(ms);
        first.join();
    }
    return firsts;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int joinCount = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--joins") == 0) joinCount = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    char scratch[] = "/tmp/bench-cachehit-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const std::filesystem::path dir(scratch);
    // nginx's workers may run as another user: they must reach its files.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);

    std::string object(MIB, '\0');
    for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 31 + 7);
    testsupport::TestOrigin origin;
    auto resource = testsupport::OriginResource::of(object);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/object", resource);

    std::printf("cache connection, warm cache, %.0f s per figure\n", seconds);
    Result one, many, rangeOne, rangeMany;
    std::vector<double> joinFirsts;
    {
        Cache cache(dir / "cache");
        const std::string url = origin.url("/object");
        if (cache.get(url, std::nullopt).second != MIB) {
            std::fprintf(stderr, "warm-up fetch failed\n");
            return 1;
        }
        cache.waitForDownloadsToSettle();
        const size_t originRequests = origin.requestCount();
        one = hits(cache, url, std::nullopt, 1, seconds);
        many = hits(cache, url, std::nullopt, 32, seconds);
        const std::string range = "bytes=" + std::to_string(MIB / 2) + "-" + std::to_string(MIB / 2 + RANGE - 1);
        rangeOne = hits(cache, url, range, 1, seconds);
        rangeMany = hits(cache, url, range, 32, seconds);
        if (origin.requestCount() != originRequests) std::fprintf(stderr, "note: hits reached the origin\n");
        joinFirsts = joins(cache, origin, joinCount);
    }
    auto line = [](const char* what, const Result& r) {
        std::printf("  %-26s %9.1f MB/s  first byte p50 %.3f ms p99 %.3f ms  (%zu requests)\n", what,
                    r.bytesPerSecond / 1e6, r.firstByteP50, r.firstByteP99, r.requests);
    };
    line("1 MiB, 1 thread", one);
    line("1 MiB, 32 threads", many);
    line("64 KiB range, 1 thread", rangeOne);
    line("64 KiB range, 32 threads", rangeMany);
    std::printf("  joining reader, throttled origin: first byte p50 %.2f ms p99 %.2f ms (%zu joins)\n",
                percentile(joinFirsts, 0.5), percentile(joinFirsts, 0.99), joinFirsts.size());
    std::printf("  goals: 64 KiB first byte p99 < 0.2 ms: %s; join p99 < 50 ms: %s\n",
                rangeOne.firstByteP99 < 0.2 ? "met" : "NOT met", percentile(joinFirsts, 0.99) < 50 ? "met" : "NOT met");

    const char* peersEnv = std::getenv("TANDRIX_BENCH_PEERS");
    const std::string peers = peersEnv ? peersEnv : "/work/shared/bench-peers";
    if (!have("nginx") || !have("wrk")) {
        std::printf("nginx or wrk missing: no peer figures (scripts/setup --bench-tools)\n");
    } else {
        Nginx nginx(dir / "nginx", peers, object);
        if (!nginx.started()) {
            std::printf("nginx did not start from %s/nginx.conf\n", peers.c_str());
        } else {
            run({"curl", "-s", "-o", "/dev/null", nginx.cacheUrl()});
            run({"curl", "-s", "-o", "/dev/null", nginx.cacheUrl()});
            const double n1 = wrk(nginx.cacheUrl(), 1, seconds);
            const double n32 = wrk(nginx.cacheUrl(), 32, seconds);
            std::printf("nginx proxy_cache, 1 MiB hit over HTTP: 1 connection %.1f MB/s, 32 connections %.1f MB/s\n",
                        n1 / 1e6, n32 / 1e6);
            if (n1 > 0)
                std::printf("ratio cache connection / nginx, 1 thread vs 1 connection: %.2fx (goal >= 2x in process)\n",
                            one.bytesPerSecond / n1);
            if (n32 > 0)
                std::printf("ratio cache connection / nginx, 32 threads vs 32 connections: %.2fx\n",
                            many.bytesPerSecond / n32);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
