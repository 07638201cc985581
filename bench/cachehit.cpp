// Cache hits through the cache connection (DurovoVezizConnection::createUrl),
// in process, on a warm cache: bytes/s and first-byte latency of a 1 MiB
// object and of a 64 KiB range, with 1 and 32 threads; and the first byte of
// a second reader that joins a download from a throttled origin. Beside it,
// in the same run and figure by figure, nginx's proxy_cache (the peer
// configuration in shared/bench-peers) serving the same warm object and
// range over 1 and 32 keep-alive connections (wrk), and the range's first
// byte over one connection (the same small client for both). Prints ratios
// only: ours / nginx's, and the absolute goals as measured / goal.
//
//   bench_cachehit [--seconds S] [--joins N] [--rounds R] [--verbose 1]
//   bench_cachehit --profile N     (N engine hits over HTTP only, no peers)
//   bench_cachehit --serve S       (the engine's proxy and nginx on a warm
//                                   cache for S seconds; prints their URLs)
//
// The bytes/s figures over HTTP are medians of R rounds (default 3) in
// which the engine and nginx take turns, so that the load of a shared
// machine drifting between two runs does not make the ratio. nginx runs on
// each of its two caches per round and the engine as often, and each side
// keeps its better run of the round: both sides get the same number of
// tries. --verbose 1 prints every run of every round (bytes/s of each
// side, and which of nginx's caches ran), to show how far single runs of
// one server swing against the gap between the two. The 1 MiB figure over
// one connection also runs a bare sendfile server in the same rounds (the
// engine's system calls for a stored file and nothing else): at that size
// the kernel's loopback and the client set most of a request's time, and
// the bare server's ratios show how much of a gap is left to any server.
//
// nginx and wrk come from scripts/setup --bench-tools; without them only the
// in-process figures are printed. The peer configuration is read from
// $TANDRIX_BENCH_PEERS (default /work/shared/bench-peers); its ports are moved
// to free ones so that runs beside other benchmarks do not meet.

#include "BareFileServer.h"
#include "BenchCommand.h"
#include "PeerProcess.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "httpcache/CachingProxyHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "support/FreePort.h"
#include "support/TestCachePolicy.h"
#include "support/TestOrigin.h"

#include <boost/asio/ip/address.hpp>
#include <log4cxx/level.h>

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
#include <netinet/tcp.h>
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

using bench::have;
using bench::PeerProcess;
using bench::run;
using testsupport::freePort;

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
    const std::shared_ptr<durovoveziz::DurovoVezizContext>& context() const { return context_; }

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

std::string peersDir() {
    const char* env = std::getenv("TANDRIX_BENCH_PEERS");
    return env ? env : "/work/shared/bench-peers";
}

// wrk's script for a forward proxy: the absolute-form request line and the
// origin's Host, as a browser sends them. Written once into the scratch
// folder.
std::string& proxyScriptPath() {
    static std::string path;
    return path;
}
const std::string& proxyScript() { return proxyScriptPath(); }

double unitBytes(const std::string& text) {
    double v = std::atof(text.c_str());
    if (text.find("GB") != std::string::npos) return v * 1024 * 1024 * 1024;
    if (text.find("MB") != std::string::npos) return v * 1024 * 1024;
    if (text.find("KB") != std::string::npos) return v * 1024;
    return v;
}

// wrk's Transfer/sec, in bytes per second; 0 when it did not run.
// target: the absolute URI to ask a forward proxy for (wrk then speaks to
// url in absolute form); header: one request header, or empty.
double wrk(const std::string& url, int connections, double seconds, const std::string& header = "",
           const std::string& target = "") {
    std::string out;
    const std::string c = std::to_string(connections);
    const std::string t = std::to_string(std::min(connections, 4));
    std::vector<std::string> args;
    if (!target.empty()) {
        const size_t host = target.find("://") + 3;
        args = {"env", "TARGET=" + target, "TARGET_HOST=" + target.substr(host, target.find('/', host) - host)};
    }
    for (const std::string& a : {std::string("wrk"), "-t" + t, "-c" + c,
                                 "-d" + std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + "s"})
        args.push_back(a);
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    if (!target.empty()) args.insert(args.end(), {"-s", proxyScript()});
    args.push_back(url);
    if (run(args, &out) != 0) return 0;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Transfer/sec:\\s*([0-9.]+[KMG]?B)"))) return 0;
    if (out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "nginx answered with errors:\n%s\n", out.c_str());
        return 0;
    }
    return unitBytes(m[1].str());
}

// The engine's caching proxy handler on a loopback server, over the same
// cache as the in-process figures.
class EngineProxy {
public:
    explicit EngineProxy(const std::shared_ptr<durovoveziz::DurovoVezizContext>& context) {
        server_.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->addHandler(std::make_shared<httpcache::CachingProxyHandler>(context, nullptr));
        server_.addContext(root);
        server_.start();
        port_ = server_.getListenerPort(0);
    }
    ~EngineProxy() { server_.stop(); }
    EngineProxy(const EngineProxy&) = delete;
    EngineProxy& operator=(const EngineProxy&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    httpserver::HttpServer server_;
    int port_ = 0;
};

// One keep-alive HTTP/1.1 connection to a loopback port, timing each
// answer's first body byte. The same client asks nginx and the engine.
class RawHttp {
public:
    explicit RawHttp(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) close();
        const int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawHttp() { close(); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    // Milliseconds to the first body byte and the body's length; a first
    // byte of -1 when the exchange failed or the status was not `status`.
    std::pair<double, int64_t> get(const std::string& request, int status) {
        if (fd_ < 0) return {-1, 0};
        const auto t0 = Clock::now();
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return fail();
            sent += static_cast<size_t>(n);
        }
        std::string head;
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return fail();
            head.append(buf_, static_cast<size_t>(n));
        }
        int64_t have = static_cast<int64_t>(head.size() - end - 4);
        double first = have > 0 ? ms(Clock::now() - t0) : -1;
        const bool ok = head.compare(9, 3, std::to_string(status)) == 0;
        std::smatch m;
        const std::string fields = head.substr(0, end + 2);
        if (!std::regex_search(fields, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)\r\n"))) return fail();
        const int64_t length = std::stoll(m[1].str());
        while (have < length) {
            const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return fail();
            if (first < 0) first = ms(Clock::now() - t0);
            have += n;
        }
        if (have != length) return fail();
        return {ok ? first : -1, length};
    }

private:
    std::pair<double, int64_t> fail() {
        close();
        return {-1, 0};
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    char buf_[256 * 1024];
};

// First-byte times of one request repeated on one connection for `seconds`
// (after a few unmeasured ones); empty when an exchange failed.
std::vector<double> firstBytes(int port, const std::string& request, int status, double seconds) {
    auto client = std::make_unique<RawHttp>(port);
    for (int i = 0; i < 20; ++i)
        if (client->get(request, status).first < 0) return {};
    std::vector<double> firsts;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const double first = client->get(request, status).first;
        if (first < 0) return {};
        firsts.push_back(first);
    }
    return firsts;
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
            if (port == 18082) cachePorts_[0] = moved;
            if (port == 18087) cachePorts_[1] = moved;
            conf = std::regex_replace(conf, std::regex(":" + std::to_string(port) + "\\b"), ":" + std::to_string(moved));
        }
        for (const char* sub : {"logs", "tmp", "www", "cache", "cache2"}) std::filesystem::create_directories(dir / sub);
        std::ofstream(dir / "nginx.conf") << conf;
        std::ofstream(dir / "www" / "object", std::ios::binary) << object;
        process_ = PeerProcess::start(
            {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/", "-g", "daemon off;"},
            (dir / "logs" / "stderr.log").string());
        started_ = process_->waitForPort(cachePorts_[1]);
    }
    bool started() const { return started_; }
    // The two caches of the peer configuration: tcp_nopush on (which stalls
    // small answers on delayed acknowledgements) and off. Each figure is
    // nginx's better one.
    std::vector<int> cachePorts() const { return {cachePorts_[0], cachePorts_[1]}; }
    static std::string urlOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/object"; }

private:
    std::filesystem::path dir_;
    int originPort_ = 0;
    int cachePorts_[2] = {0, 0};
    std::unique_ptr<PeerProcess> process_;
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

// The figures of one HTTP cache: 1 MiB and 64 KiB range bytes/s at 1 and 32
// connections, and the range's first byte over one connection.
struct HttpFigures {
    double mib1 = 0, mib32 = 0, range1 = 0, range32 = 0;
    std::vector<double> rangeFirsts;
};

void ratio(const char* what, double ours, double theirs, const char* goal = "") {
    if (ours <= 0 || theirs <= 0) {
        std::printf("  %-52s n/a\n", what);
        return;
    }
    std::printf("  %-52s %6.2fx %s\n", what, ours / theirs, goal);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int joinCount = 20;
    int rounds = 3;
    int profileHits = 0;
    int serveSeconds = 0;
    bool verbose = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--verbose") == 0) verbose = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--serve") == 0) serveSeconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--profile") == 0) profileHits = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--joins") == 0) joinCount = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Warnings only, as nginx beside it keeps no access log: the hit path is
    // measured, not the formatting of lines nobody reads.
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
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
    const std::string rangeHeader =
        "Range: bytes=" + std::to_string(MIB / 2) + "-" + std::to_string(MIB / 2 + RANGE - 1);

    if (serveSeconds > 0) {
        // The engine's proxy and nginx on a warm cache, kept up for runs by
        // hand (wrk, CPU time of the serving threads from /proc).
        Cache cache(dir / "cache");
        const std::string url = origin.url("/object");
        if (cache.get(url, std::nullopt).second != MIB) return 1;
        cache.waitForDownloadsToSettle();
        EngineProxy proxy(cache.context());
        Nginx nginx(dir / "nginx", peersDir(), object);
        for (int port : nginx.cachePorts()) {
            run({"curl", "-s", "-o", "/dev/null", Nginx::urlOf(port)});
            run({"curl", "-s", "-o", "/dev/null", Nginx::urlOf(port)});
        }
        proxyScriptPath() = (dir / "proxy.lua").string();
        std::ofstream(proxyScriptPath()) << "wrk.path = os.getenv(\"TARGET\")\n"
                                            "wrk.headers[\"Host\"] = os.getenv(\"TARGET_HOST\")\n";
        std::printf("engine %s target %s script %s nginx %s %s\n", proxy.url().c_str(), url.c_str(),
                    proxyScriptPath().c_str(), Nginx::urlOf(nginx.cachePorts()[0]).c_str(),
                    Nginx::urlOf(nginx.cachePorts()[1]).c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 0;
    }
    if (profileHits > 0) {
        // Only the engine's hits over one kept-alive connection, for an
        // instruction or system call count of the serving path (run under
        // callgrind with --toggle-collect on the server's request function,
        // or strace -c -f).
        Cache cache(dir / "cache");
        const std::string url = origin.url("/object");
        if (cache.get(url, std::nullopt).second != MIB) return 1;
        cache.waitForDownloadsToSettle();
        EngineProxy proxy(cache.context());
        RawHttp client(proxy.port());
        const std::string request =
            "GET " + url + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) + "\r\n\r\n";
        int served = 0;
        for (; served < profileHits; ++served)
            if (client.get(request, 200).second != MIB) break;
        std::printf("profile: %d hits of 1 MiB over one connection\n", served);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return served == profileHits ? 0 : 1;
    }

    const bool peers = have("nginx") && have("wrk");
    std::unique_ptr<Nginx> nginx;
    if (peers) {
        nginx = std::make_unique<Nginx>(dir / "nginx", peersDir(), object);
        if (nginx->started()) {
            for (int port : nginx->cachePorts()) {
                run({"curl", "-s", "-o", "/dev/null", Nginx::urlOf(port)});
                run({"curl", "-s", "-o", "/dev/null", Nginx::urlOf(port)});
            }
        }
    }

    Result one, many, rangeOne, rangeMany;
    std::vector<double> joinFirsts;
    HttpFigures theirs, overHttp;
    double bareMib1 = 0;
    {
        Cache cache(dir / "cache");
        const std::string url = origin.url("/object");
        if (cache.get(url, std::nullopt).second != MIB) {
            std::fprintf(stderr, "warm-up fetch failed\n");
            return 1;
        }
        cache.waitForDownloadsToSettle();
        const size_t originRequests = origin.requestCount();
        const std::string range = rangeHeader.substr(std::strlen("Range: "));
        const bool peer = nginx && nginx->started();
        // The engine's proxy handler over the same warm cache, asked by the
        // same clients as nginx.
        std::unique_ptr<EngineProxy> proxy;
        if (peer) {
            proxyScriptPath() = (dir / "proxy.lua").string();
            std::ofstream(proxyScriptPath()) << "wrk.path = os.getenv(\"TARGET\")\n"
                                                "wrk.headers[\"Host\"] = os.getenv(\"TARGET_HOST\")\n";
            proxy = std::make_unique<EngineProxy>(cache.context());
        }
        const auto engine = [&](const std::string& header, int connections) {
            return wrk(proxy->url(), connections, seconds, header, url);
        };
        // The engine's and nginx's bytes/s, medians of alternating rounds.
        // In each round nginx runs once on each of its two caches and the
        // engine runs as often, turn about (engine, nginx, engine, nginx);
        // each side's figure of the round is its better run, so that neither
        // side gets more tries at a quiet moment than the other.
        // With a bare server given, it runs as often too, after nginx, and
        // its median lands in *floor.
        const auto alternating = [&](const std::string& header, int connections, double& ours, double& peers,
                                     const bench::BareFileServer* bare = nullptr, double* floor = nullptr) {
            std::vector<double> a, b, c;
            for (int r = 0; r < rounds; ++r) {
                double mine = 0, theirs = 0, least = 0;
                for (int port : nginx->cachePorts()) {
                    const double e = engine(header, connections);
                    const double n = wrk(Nginx::urlOf(port), connections, seconds, header);
                    const double f = bare ? wrk(bare->url(), connections, seconds, header) : 0;
                    if (verbose) {
                        char tail[40] = "";
                        if (bare) std::snprintf(tail, sizeof tail, ", bare server %.3f GB/s", f / 1e9);
                        std::printf("  run: %s%d connection(s), round %d: engine %.3f GB/s, nginx :%d %.3f GB/s (%.2fx)%s\n",
                                    header.empty() ? "1 MiB, " : "64 KiB range, ", connections, r + 1, e / 1e9, port,
                                    n / 1e9, n > 0 ? e / n : 0.0, tail);
                    }
                    mine = std::max(mine, e);
                    theirs = std::max(theirs, n);
                    least = std::max(least, f);
                }
                if (verbose)
                    std::printf("  round %d: engine %.3f GB/s, nginx %.3f GB/s (%.2fx)\n", r + 1, mine / 1e9,
                                theirs / 1e9, theirs > 0 ? mine / theirs : 0.0);
                std::fflush(stdout);
                a.push_back(mine);
                b.push_back(theirs);
                c.push_back(least);
            }
            ours = percentile(a, 0.5);
            peers = percentile(b, 0.5);
            if (floor) *floor = percentile(c, 0.5);
        };
        const std::string rangeRequest = rangeHeader + "\r\n\r\n";
        // Each figure is taken in process, through the engine's proxy and
        // from nginx one after the other.
        one = hits(cache, url, std::nullopt, 1, seconds);
        if (peer) {
            std::ofstream(dir / "bare-object", std::ios::binary) << object;
            const bench::BareFileServer bare(dir / "bare-object");
            alternating("", 1, overHttp.mib1, theirs.mib1, &bare, &bareMib1);
        }
        many = hits(cache, url, std::nullopt, 32, seconds);
        if (peer) {
            alternating("", 32, overHttp.mib32, theirs.mib32);
        }
        rangeOne = hits(cache, url, range, 1, seconds);
        if (peer) {
            alternating(rangeHeader, 1, overHttp.range1, theirs.range1);
            overHttp.rangeFirsts = firstBytes(
                proxy->port(), "GET " + url + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) + "\r\n" +
                                   rangeRequest, 206, seconds);
            for (int port : nginx->cachePorts()) {
                auto firsts = firstBytes(port, "GET /object HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rangeRequest, 206, seconds);
                if (!firsts.empty() && (theirs.rangeFirsts.empty() ||
                                        percentile(firsts, 0.99) < percentile(theirs.rangeFirsts, 0.99)))
                    theirs.rangeFirsts = std::move(firsts);
            }
        }
        rangeMany = hits(cache, url, range, 32, seconds);
        if (peer) {
            alternating(rangeHeader, 32, overHttp.range32, theirs.range32);
        }
        proxy.reset();
        if (origin.requestCount() != originRequests) std::fprintf(stderr, "note: hits reached the origin\n");
        joinFirsts = joins(cache, origin, joinCount);
    }

    const double rangeP99 = rangeOne.firstByteP99;
    const double joinP99 = percentile(joinFirsts, 0.99);
    std::printf("bench_cachehit: warm cache, 1 MiB object and a 64 KiB range of it, %.0f s per figure\n", seconds);
    std::printf("goals of the cache connection in process (measured / goal, below 1 is met):\n");
    std::printf("  %-52s %6.2f %s\n", "64 KiB range first byte p99 / 0.2 ms", rangeP99 / 0.2,
                rangeP99 < 0.2 ? "met" : "NOT met");
    std::printf("  %-52s %6.2f %s (%zu joins)\n", "joining reader, first byte p99 / 50 ms", joinP99 / 50,
                joinP99 < 50 ? "met" : "NOT met", joinFirsts.size());
    if (!peers) {
        std::printf("nginx or wrk missing: no peer figures (scripts/setup --bench-tools)\n");
    } else if (!nginx->started()) {
        std::printf("nginx did not start from %s/nginx.conf\n", peersDir().c_str());
    } else {
        std::printf("engine over HTTP (caching proxy handler) / nginx proxy_cache (bytes/s: above 1 is faster):\n");
        ratio("1 MiB, 1 connection", overHttp.mib1, theirs.mib1, "(goal >= 1.0x)");
        ratio("1 MiB, 32 connections", overHttp.mib32, theirs.mib32, "(goal >= 1.0x)");
        ratio("64 KiB range, 1 connection", overHttp.range1, theirs.range1);
        ratio("64 KiB range, 32 connections", overHttp.range32, theirs.range32);
        std::printf("  what any server reaches here: a bare sendfile server (the engine's system calls, no work of its own),\n"
                    "  in the same rounds:\n");
        ratio("1 MiB, 1 connection: bare server / nginx", bareMib1, theirs.mib1);
        ratio("1 MiB, 1 connection: engine / bare server", overHttp.mib1, bareMib1);
        std::printf("  first byte p99 (below 1 is sooner):\n");
        const double httpP99 = percentile(overHttp.rangeFirsts, 0.99);
        ratio("64 KiB range, 1 connection", httpP99, percentile(theirs.rangeFirsts, 0.99));
        if (!overHttp.rangeFirsts.empty())
            std::printf("  %-52s %6.2f %s\n", "goal: 64 KiB range first byte p99 over HTTP / 1 ms", httpP99 / 1.0,
                        httpP99 < 1.0 ? "met" : "NOT met");
        std::printf("cache connection in process / nginx proxy_cache over HTTP (bytes/s: above 1 is faster):\n");
        ratio("1 MiB, 1 thread / 1 connection", one.bytesPerSecond, theirs.mib1, "(goal >= 2x)");
        ratio("1 MiB, 32 threads / 32 connections", many.bytesPerSecond, theirs.mib32);
        ratio("64 KiB range, 1 thread / 1 connection", rangeOne.bytesPerSecond, theirs.range1);
        ratio("64 KiB range, 32 threads / 32 connections", rangeMany.bytesPerSecond, theirs.range32);
        std::printf("  first byte p99 (below 1 is sooner):\n");
        ratio("64 KiB range, 1 thread / 1 connection", rangeP99, percentile(theirs.rangeFirsts, 0.99));
    }
    nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
