// One whole multi-source download through the client, end to end: a file of
// --size bytes served by --sources in-process test origins (each on its own
// loopback address when there are several, every connection held to
// --rate-per-connection), or fetched from the --url sources given. It prints
// the wall time, the rate, the bytes the engine received against the file
// size (more than the size means bytes fetched twice), the requests each
// origin logged, the CPU time and the peak resident size of the process, and
// PASS or FAIL for a byte-for-byte comparison with what the origins serve;
// for --url sources, a comparison of SHA-256 digests with --sha256 or, when
// that is not given, with the file fetched once from the first URL alone.
//
// The CPU time and the peak resident size are the whole process's: the
// origins run in it too, and hold one shared copy of the content.
//
// Options:
//   --size BYTES                 file size; suffixes k, m, g (binary)    [50m]
//   --sources N                  test origins                              [4]
//   --rate-per-connection B/s    per-connection limit, 0 for none   [20m]
//   --slow-source-rate B/s       one more origin at this rate          [none]
//   --avg-slots N, --max-slots N the client's averageSlots / maxSlots  [16 / engine's]
//   --urls-per-origin N          list every origin N times (distinct query
//                                strings), one source and request each  [1]
//   --url URL                    repeatable; these sources in place of origins
//   --sha256 HEX                 the --url file's SHA-256 (else fetched once
//                                from the first URL, outside the timing)
//   --aria2                      also time aria2c -x4 -s16 on the same URLs
//   --visualize                  print the download's text grid as it runs
//   --sparse-piece BYTES         the goal is every other piece of this size
//                                (0 for the whole file); the engine's cost per
//                                request when every request is that small,
//                                with no listener for the client's progress [0]
//   --progress-delay MS          how long progress events may wait for the
//                                engine's dispatch thread (0: none)  [engine's]
//   --unknown-size               the engine is not told the size: a first
//                                visit, which learns it from the first
//                                answer (test origins only)
//   --repeat N                   with no other option: runs per tool and case
//                                [3; 5 for (c) at 1 GiB]
//   --case a|b|c|d|e, --case-size S  with no other option: only that comparison
//                                case, only at that size (50m, 256m or 1g)
// Without options (or with --repeat only) it runs the comparison cases
// described at main(): every tool in turn, N rounds, medians and time ratios.
//
// Each engine run also prints what the download cost its own dispatch
// thread: the requests turned over in the first second and the thread's CPU
// time per request (read on that thread itself before, at one second, and
// after the download). In the comparison cases it also prints how much of
// the fast sources' time went by before their first bytes and after their
// last (a tail carried by a few sources while the others sit idle), and,
// with the slow origin, whether its last bytes came before or after the
// rest's. The cases start with one small untimed engine download, so that
// what the process pays once does not fall on the first tool.
//
// Every timed run of every tool, the engine's and the peers' alike, starts
// from the same state of the disk: the file of the run before is gone (the
// engine's temporary file with the client's close, a peer's directory after
// its run), and, untimed, sync() has written back what is still dirty, so
// that no run pays for the writeback of the one before it.
// Flags of Google Benchmark (--benchmark_*) are ignored, so that the common
// bench loop can hand its arguments to every program.

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "io/FileRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "kelvrautil/KeystoneVerifier.h"
#include "net/EndToEndHeaders.h"
#include "kelvrautil/tools/TextVisualizer.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"
#include "util/Base32.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <spawn.h>
#include <log4cxx/level.h>
#include <openssl/evp.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

struct Options {
    int64_t size = 50LL << 20;
    int sources = 4;
    int64_t ratePerConnection = 20LL << 20;
    std::optional<int64_t> slowSourceRate;
    std::optional<int> averageSlots = 16;
    std::optional<int> maxSlots;
    bool sizeGiven = false;
    int urlsPerOrigin = 1;
    std::vector<std::string> urls;
    std::optional<std::string> sha256;
    bool aria2 = false;
    bool visualize = false;
    int64_t sparsePiece = 0;
    // A first visit: the engine learns the size from the authority's answer.
    bool unknownSize = false;
    // The engine's dispatch's progress delay (ms); its default when none.
    std::optional<int> progressDelay;
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: bench_multisource [--size BYTES] [--sources N] [--rate-per-connection B/s]\n"
                 "                         [--slow-source-rate B/s] [--avg-slots N] [--max-slots N]\n"
                 "                         [--urls-per-origin N] [--url URL]... [--sha256 HEX] [--aria2]\n"
                 "                         [--visualize] [--sparse-piece BYTES] [--unknown-size]\n"
                 "                         [--progress-delay MS]\n"
                 "       bench_multisource [--repeat N] [--case a|b|c|d|e] [--case-size S] [--progress-delay MS]\n"
                 "                         the comparison cases, N rounds each (3; 5 for (c) at 1 GiB)\n"
                 "  sizes and rates take the suffixes k, m, g (powers of 1024); a rate of 0 is no limit\n");
}

// "50m" -> 52428800. Refuses what does not parse whole, and negative values.
int64_t parseBytes(const std::string& option, const std::string& text) {
    size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument(option + ": not a number: " + text);
    }
    int shift = 0;
    if (used < text.size()) {
        switch (text[used]) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: throw std::invalid_argument(option + ": bad suffix: " + text);
        }
        ++used;
    }
    if (used != text.size() || value < 0) throw std::invalid_argument(option + ": bad value: " + text);
    if (value > (INT64_MAX >> shift)) throw std::invalid_argument(option + ": too large: " + text);
    return static_cast<int64_t>(value) << shift;
}

int parseCount(const std::string& option, const std::string& text, int min) {
    const int64_t v = parseBytes(option, text);
    if (v < min || v > 100000) throw std::invalid_argument(option + ": out of range: " + text);
    return static_cast<int>(v);
}

// Both "--name value" and "--name=value".
Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--benchmark_", 0) == 0) continue;
        std::optional<std::string> inlineValue;
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--size") {
            o.size = parseBytes(arg, value());
            o.sizeGiven = true;
            if (o.size == 0) throw std::invalid_argument("--size must be at least 1");
        } else if (arg == "--sources") {
            o.sources = parseCount(arg, value(), 1);
            if (o.sources > 250) throw std::invalid_argument("--sources: at most 250");
        } else if (arg == "--rate-per-connection") {
            o.ratePerConnection = parseBytes(arg, value());
        } else if (arg == "--slow-source-rate") {
            o.slowSourceRate = parseBytes(arg, value());
        } else if (arg == "--avg-slots") {
            o.averageSlots = parseCount(arg, value(), 0);
        } else if (arg == "--max-slots") {
            o.maxSlots = parseCount(arg, value(), 0);
        } else if (arg == "--urls-per-origin") {
            o.urlsPerOrigin = parseCount(arg, value(), 1);
            if (o.urlsPerOrigin > 64) throw std::invalid_argument("--urls-per-origin: at most 64");
        } else if (arg == "--url") {
            o.urls.push_back(value());
        } else if (arg == "--sha256") {
            std::string hex = value();
            std::transform(hex.begin(), hex.end(), hex.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
                throw std::invalid_argument("--sha256: not 64 hexadecimal digits: " + hex);
            o.sha256 = hex;
        } else if (arg == "--visualize") {
            if (inlineValue) throw std::invalid_argument("--visualize takes no value");
            o.visualize = true;
        } else if (arg == "--sparse-piece") {
            o.sparsePiece = parseBytes(arg, value());
        } else if (arg == "--progress-delay") {
            o.progressDelay = parseCount(arg, value(), 0);
        } else if (arg == "--unknown-size") {
            if (inlineValue) throw std::invalid_argument("--unknown-size takes no value");
            o.unknownSize = true;
        } else if (arg == "--aria2") {
            if (inlineValue) throw std::invalid_argument("--aria2 takes no value");
            o.aria2 = true;
        } else {
            throw std::invalid_argument("unknown option: " + arg);
        }
    }
    return o;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sums the bytes every source delivered, repeats included; counts the
// requests that connected; and keeps when bytes last came from the slow
// origin and from all others (URLs starting with slowPrefix are the slow one's).
class ByteCounter : public kelvra::event::DownloadAdapter, public kelvra::event::ConnectAdapter {
public:
    explicit ByteCounter(std::string slowPrefix) : slowPrefix_(std::move(slowPrefix)) {}
    void start() { start_ = std::chrono::steady_clock::now(); }
    void bytesReceived(const kelvra::event::DownloadEvent& e) override {
        if (e.getRange()) bytes_.fetch_add(e.getRange()->size(), std::memory_order_relaxed);
        const double at = seconds(std::chrono::steady_clock::now() - start_);
        const std::string url = e.getURL() ? e.getURL()->toExternalForm() : std::string();
        const bool slow = !slowPrefix_.empty() && url.rfind(slowPrefix_, 0) == 0;
        std::lock_guard l(m_);
        (slow ? slowLast_ : othersLast_) = at;
        if (slow) return;
        Track& t = tracks_[url];
        if (t.first < 0) t.first = at;
        t.last = at;
    }
    // How long the fast sources sat without bytes coming at the start and
    // at the end of the download, as shares of their summed time over it
    // (wall seconds each); a source that never delivered counts as idle
    // throughout. The client hears progress in batches, some tens of ms
    // apart, so short pauses between requests do not show.
    struct Idle {
        double start = 0, end = 0;
    };
    Idle idle(double wall, size_t fastSources) {
        std::lock_guard l(m_);
        Idle out;
        if (!(wall > 0) || fastSources == 0) return out;
        for (const auto& [url, t] : tracks_) {
            out.start += t.first;
            out.end += std::max(0.0, wall - t.last);
        }
        if (tracks_.size() < fastSources) out.start += wall * static_cast<double>(fastSources - tracks_.size());
        const double total = wall * static_cast<double>(fastSources);
        out.start /= total;
        out.end /= total;
        return out;
    }
    void connected(const kelvra::event::ConnectEvent&) override { connects_.fetch_add(1, std::memory_order_relaxed); }
    int64_t bytes() const { return bytes_.load(); }
    int64_t connects() const { return connects_.load(); }
    // Seconds after start(); -1 when none came.
    double slowLast() {
        std::lock_guard l(m_);
        return slowLast_;
    }
    double othersLast() {
        std::lock_guard l(m_);
        return othersLast_;
    }

private:
    const std::string slowPrefix_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> bytes_{0};
    std::atomic<int64_t> connects_{0};
    std::mutex m_;
    double slowLast_ = -1;
    double othersLast_ = -1;
    struct Track {
        double first = -1, last = -1;
    };
    std::map<std::string, Track> tracks_;
};

// CPU seconds of the calling thread.
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Bytes that differ from one offset to the next and from one megabyte to the
// next, so that a piece written at the wrong place is seen.
// A SHA-256 digest taken as the bytes come.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        std::string out;
        char buf[3];
        for (unsigned int i = 0; i < len; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", digest[i]);
            out += buf;
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// The reference for --url sources: the file in one plain GET from one URL,
// so that a source that serves other bytes cannot pass on length alone.
struct Reference {
    std::string sha256;
    int64_t length = 0;
};

Reference fetchReference(const std::string& url) {
    auto uc = std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(url).openConnection());
    if (!uc) throw std::runtime_error("not an HTTP URL: " + url);
    uc->setRequestProperty("Accept-Encoding", "identity");
    const int32_t code = uc->getResponseCode();
    if (code != 200) throw std::runtime_error("the reference GET of " + url + " answered " + std::to_string(code));
    auto in = uc->getInputStream();
    Sha256 digest;
    Reference ref;
    std::vector<uint8_t> buffer(1 << 20);
    for (int32_t n; (n = in->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()))) >= 0;) {
        digest.update(buffer.data(), static_cast<size_t>(n));
        ref.length += n;
    }
    in->close();
    uc->disconnect();
    ref.sha256 = digest.hex();
    return ref;
}

std::shared_ptr<const std::string> makeContent(int64_t size) {
    auto content = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < content->size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        (*content)[i] = static_cast<char>(x);
    }
    return content;
}

// The bytes a "bytes=a-b" header asks for; 0 for other forms.
int64_t rangeLength(const std::string& header) {
    long long a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(header.c_str(), "bytes=%lld-%lld%c", &a, &b, &tail) != 2 || b < a) return 0;
    return static_cast<int64_t>(b - a + 1);
}

double timevalSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Untimed, before each timed run: the writeback of the files of earlier
// runs (already removed) is over, so it does not share the disk and the
// CPU with the run to come.
void settleDisk() { ::sync(); }

struct Outcome {
    bool completed = false;
    std::string error;
    double wallSeconds = 0;
    int64_t received = 0;
    int64_t streamed = 0;
    bool bytesMatch = false;
    std::string sha256;  // of the bytes read back
    // The engine's dispatch thread: CPU over the download and the requests
    // that connected; the same up to the first second (-1 when the download
    // ended before).
    double dispatchCpu = 0;
    // Listener calls the dispatch thread made over the download.
    int64_t deliveries = 0;
    // Times the dispatch thread woke from a wait over the download.
    int64_t wakeUps = 0;
    int64_t requests = 0;
    double firstSecondCpu = -1;
    int64_t firstSecondRequests = -1;
    // When bytes last came from the slow origin and from the others.
    double slowLast = -1;
    double othersLast = -1;
    // The fast sources' idle time (see ByteCounter::idle).
    ByteCounter::Idle idle;
};

Outcome runClient(const Options& o, const std::vector<std::string>& urls, std::optional<int64_t> size,
                  const std::shared_ptr<const std::string>& expected, const std::string& slowPrefix = {},
                  bool treeVerified = false) {
    Outcome out;
    auto client = kelvra::KelvraClient::getInstance();
    auto counter = std::make_shared<ByteCounter>(slowPrefix);
    // A sparse goal is checked piece by piece in the file, so nobody listens
    // to the client's progress: the engine's own cost per request.
    if (o.sparsePiece <= 0) client->addDownloadListener(counter);
    client->addConnectListener(counter);
    const platform::URL authority(urls[0]);
    if (treeVerified) {
        // As the cache verifies every download: the authority's bytes first,
        // then, once the tree is proven on them, every source's bytes
        // against the tree the authority names.
        // The cache's stored headers of an earlier answer give the size and
        // date from the start (without them the engine learns the size from
        // the first answer and keeps to that one request).
        net::EndToEndHeaders stored(200, std::nullopt, std::string("GET"));
        if (size) stored.addHeader("Content-Length", std::to_string(*size));
        stored.addHeader("Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT");
        auto keystone = kelvrautil::KeystoneVerifier::create(authority, std::nullopt, &stored);
        client->setHeaderVerifier(keystone);
        client->setContentVerifier(keystone);
    } else if (size) {
        // With the size known up front every source is used from the start;
        // the client then wants a content verifier as well.
        client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority, *size));
        client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(*size));
    } else {
        client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority));
    }
    // A verified download asks the other sources only once the tree is
    // proven on the authority's first bytes: asked earlier, their answers
    // wait in the header check, and the bytes they hold up can keep the
    // proof from coming.
    if (!treeVerified) client->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    if (o.averageSlots) client->setProperty(kelvra::KelvraContext::AVERAGE_SLOTS, std::to_string(*o.averageSlots));
    if (o.maxSlots) client->setProperty(kelvra::KelvraContext::MAX_SLOTS, std::to_string(*o.maxSlots));
    for (const auto& u : urls) client->addSource(platform::URL(u));

    // The text grid grows on stdout as the events arrive.
    std::shared_ptr<kelvrautil::tools::TextVisualizer> visualizer;
    if (o.visualize) visualizer = kelvrautil::tools::TextVisualizer::create(client);

    // Read on the engine's dispatch thread itself, queued behind its events.
    const std::shared_ptr<kelvra::KelvraDispatch> dispatch = client->getInternalDispatch();
    if (o.progressDelay) dispatch->setProgressDelay(*o.progressDelay);
    auto cpuOfDispatch = [&dispatch]() {
        double cpu = -1;
        try {
            dispatch->invokeAndWait([&cpu] { cpu = threadCpuSeconds(); });
        } catch (const std::exception&) {
        }
        return cpu;
    };
    const double cpuBefore = cpuOfDispatch();
    const int64_t deliveriesBefore = dispatch->getDeliveryCount();
    const int64_t wakeUpsBefore = dispatch->getWakeUpCount();
    std::atomic<bool> finished{false};
    std::mutex firstMutex;
    std::condition_variable firstCv;
    counter->start();
    const auto start = std::chrono::steady_clock::now();
    std::thread firstSecond([&] {
        std::unique_lock l(firstMutex);
        if (firstCv.wait_until(l, start + std::chrono::seconds(1), [&] { return finished.load(); })) return;
        l.unlock();
        const double cpu = cpuOfDispatch();
        if (!finished.load() && cpu >= 0) {
            out.firstSecondCpu = cpu - cpuBefore;
            out.firstSecondRequests = counter->connects();
        }
    });
    // A sparse goal goes to a data file of our own, read back piece by piece.
    std::optional<util::RangeSet> sparseGoal;
    std::filesystem::path sparseDir;
    if (o.sparsePiece > 0 && size) {
        util::RangeSet goal;
        for (int64_t at = 0; at < *size; at += 2 * o.sparsePiece)
            goal.add(util::Range(at, std::min(at + o.sparsePiece, *size) - 1));
        sparseGoal = std::move(goal);
        char dirTemplate[] = "/tmp/msbench-sparse-XXXXXX";
        if (::mkdtemp(dirTemplate)) sparseDir = dirTemplate;
    }
    try {
        if (sparseGoal) {
            if (sparseDir.empty()) throw std::runtime_error("no temporary directory for the sparse data file");
            client->schedule(*sparseGoal);
            client->downloadOnDemand(std::make_shared<kelvra::verifier::PrivilegedReaderRaf>(
                std::make_shared<io::FileRaf>(sparseDir / "data", "rw")));
            client->getDownloader()->setGoal(*sparseGoal);
        } else {
            client->schedule(util::Range(int64_t{0}, true));
            client->downloadOnDemand();
        }
        client->finishDownload();
        out.completed = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    out.wallSeconds = seconds(std::chrono::steady_clock::now() - start);
    {
        std::lock_guard l(firstMutex);
        finished = true;
    }
    firstCv.notify_all();
    firstSecond.join();
    out.dispatchCpu = cpuOfDispatch() - cpuBefore;
    out.deliveries = dispatch->getDeliveryCount() - deliveriesBefore;
    out.wakeUps = dispatch->getWakeUpCount() - wakeUpsBefore;
    out.requests = counter->connects();
    out.received = counter->bytes();
    out.slowLast = counter->slowLast();
    out.othersLast = counter->othersLast();
    {
        size_t fast = 0;
        for (const auto& u : urls) fast += slowPrefix.empty() || u.rfind(slowPrefix, 0) != 0 ? 1 : 0;
        out.idle = counter->idle(out.wallSeconds, fast);
    }

    if (out.completed && sparseGoal) {
        // Each piece of the goal, read back from the data file.
        std::ifstream in(sparseDir / "data", std::ios::binary);
        bool match = expected != nullptr && in.good();
        std::string piece;
        for (const util::Range& r : *sparseGoal) {
            piece.resize(static_cast<size_t>(r.size()));
            in.seekg(r.getMin());
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!in || !expected || std::memcmp(piece.data(), expected->data() + r.getMin(), piece.size()) != 0)
                match = false;
            out.streamed += static_cast<int64_t>(piece.size());
        }
        out.bytesMatch = match;
    } else if (out.completed) {
        // The committed file, read back from position 0 and compared in place.
        try {
            auto in = client->openStream();
            std::vector<uint8_t> buffer(1 << 20);
            bool match = expected != nullptr;
            Sha256 digest;
            for (int32_t n; (n = in->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()))) >= 0;) {
                digest.update(buffer.data(), static_cast<size_t>(n));
                if (expected) {
                    const auto at = static_cast<size_t>(out.streamed);
                    if (at + static_cast<size_t>(n) > expected->size() ||
                        std::memcmp(buffer.data(), expected->data() + at, static_cast<size_t>(n)) != 0)
                        match = false;
                }
                out.streamed += n;
            }
            in->close();
            out.sha256 = digest.hex();
            out.bytesMatch = match && expected && out.streamed == static_cast<int64_t>(expected->size());
        } catch (const std::exception& e) {
            out.error = std::string("reading the file back: ") + e.what();
        }
    }
    if (visualizer) visualizer->detach();
    try {
        client->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "close: %s\n", e.what());
    }
    if (!sparseDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(sparseDir, ec);
    }
    return out;
}

// A peer program that fetches the same URLs into a new file.
struct Peer {
    std::string label;    // as printed
    std::string program;  // looked up on PATH
    std::vector<std::string> options;
    bool allUrls = true;  // false: the first URL only
};

Peer aria2Default() { return {"aria2c -x4 -s16", "aria2c", {"-x4", "-s16"}}; }
Peer aria2Piece1M() { return {"aria2c -x4 -s16 -k1M", "aria2c", {"-x4", "-s16", "-k1M"}}; }
Peer aria2Single() { return {"aria2c -x1", "aria2c", {"-x1", "-s1"}, false}; }
Peer curlFile() { return {"curl -o", "curl", {"-s", "-f"}, false}; }
// aria2c checking the whole file against its SHA-256 once it is in.
Peer aria2Checksum(const std::string& sha256, bool piece1M) {
    Peer p = piece1M ? aria2Piece1M() : aria2Default();
    p.label += " --checksum";
    p.options.push_back("--checksum=sha-256=" + sha256);
    return p;
}

// Runs the peer into a temporary directory; prints its time and, when there
// are reference bytes, whether its file matches them. Returns its wall time,
// or nothing when it did not run or did not fetch the file correctly.
std::optional<double> runPeer(const Peer& peer, const std::vector<std::string>& urls,
                              const std::shared_ptr<const std::string>& expected) {
    const std::string path = onPath(peer.program);
    if (path.empty()) {
        std::printf("%s: not installed, skipped\n", peer.program.c_str());
        return std::nullopt;
    }
    char dirTemplate[] = "/tmp/msbench-peer-XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::printf("%s: no temporary directory, skipped\n", peer.label.c_str());
        return std::nullopt;
    }
    std::optional<double> result;
    const std::filesystem::path dir(dirTemplate);
    const auto file = dir / "out";
    std::vector<std::string> args = {path};
    args.insert(args.end(), peer.options.begin(), peer.options.end());
    if (peer.program == "aria2c") {
        for (const char* a : {"-q", "--allow-overwrite=true", "--file-allocation=none", "--auto-file-renaming=false"})
            args.push_back(a);
        args.insert(args.end(), {"-d", dir.string(), "-o", "out"});
    } else {
        args.insert(args.end(), {"-o", file.string()});
    }
    if (peer.allUrls) {
        args.insert(args.end(), urls.begin(), urls.end());
    } else {
        args.push_back(urls.front());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("%s: could not start, skipped\n", peer.label.c_str());
    } else if (::waitpid(pid, &status, 0) == pid) {
        const double took = seconds(std::chrono::steady_clock::now() - start);
        std::string verdict = "not compared";
        if (expected) {
            std::ifstream in(file, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            verdict = got == *expected ? "PASS" : "FAIL";
        }
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file, ec);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::printf("%s: %.3f s, %.1f MiB/s, exit %d, %s\n", peer.label.c_str(), took,
                    ec ? 0.0 : static_cast<double>(bytes) / MIB / took, code, verdict.c_str());
        if (code == 0 && verdict != "FAIL") result = took;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

std::optional<double> runAria2(const std::vector<std::string>& urls, const std::shared_ptr<const std::string>& expected) {
    return runPeer(aria2Default(), urls, expected);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The engine's dispatch thread over one download.
std::string dispatchText(const Outcome& r) {
    std::string text = fmt("%.0f requests, %.1f us CPU and %.1f listener calls each", static_cast<double>(r.requests),
                           r.requests > 0 ? r.dispatchCpu * 1e6 / static_cast<double>(r.requests) : 0.0,
                           r.requests > 0 ? static_cast<double>(r.deliveries) / static_cast<double>(r.requests) : 0.0);
    text += fmt(", %.1f wake-ups each",
                r.requests > 0 ? static_cast<double>(r.wakeUps) / static_cast<double>(r.requests) : 0.0);
    if (r.firstSecondRequests >= 0) {
        text += fmt("; first second: %.0f requests, %.1f us CPU each", static_cast<double>(r.firstSecondRequests),
                    r.firstSecondRequests > 0 ? r.firstSecondCpu * 1e6 / static_cast<double>(r.firstSecondRequests)
                                              : 0.0);
    } else {
        text += "; ended within the first second";
    }
    return text;
}

// One download through the engine (and aria2c when asked); true when it passed.
bool runOne(const Options& o) {
    // The origins, when no URLs are given.
    std::vector<std::unique_ptr<testsupport::TestOrigin>> origins;
    std::vector<int64_t> originRates;
    std::shared_ptr<const std::string> content;
    std::vector<std::string> urls = o.urls;
    std::optional<int64_t> size;
    if (urls.empty()) {
        size = o.size;
        content = makeContent(o.size);
        const int total = o.sources + (o.slowSourceRate ? 1 : 0);
        for (int i = 0; i < total; ++i) {
            testsupport::TestOrigin::Options options;
            // Distinct hosts so that the engine sees distinct sources.
            options.address = total > 1 ? "127.0.0." + std::to_string(2 + i) : "127.0.0.1";
            auto origin = std::make_unique<testsupport::TestOrigin>(options);
            testsupport::OriginResource resource;
            resource.content = content;
            origin->put("/file", resource);
            const int64_t rate = i < o.sources ? o.ratePerConnection : *o.slowSourceRate;
            origin->setConnectionRate(rate);
            originRates.push_back(rate);
            urls.push_back(origin->url("/file"));
            for (int k = 1; k < o.urlsPerOrigin; ++k) urls.push_back(origin->url("/file?copy=" + std::to_string(k)));
            origins.push_back(std::move(origin));
        }
    } else if (o.sizeGiven) {
        size = o.size;
    }

    std::printf("multisource: %s, %zu source%s", size ? (std::to_string(*size) + " bytes").c_str() : "size unknown",
                urls.size(), urls.size() == 1 ? "" : "s");
    if (!origins.empty()) {
        std::printf(" (test origins, %.1f MiB/s per connection", o.ratePerConnection / MIB);
        if (o.slowSourceRate) std::printf(", one more at %.1f MiB/s", *o.slowSourceRate / MIB);
        std::printf(")");
    }
    std::printf(", averageSlots %s, maxSlots %s\n",
                o.averageSlots ? std::to_string(*o.averageSlots).c_str() : "default",
                o.maxSlots ? std::to_string(*o.maxSlots).c_str() : "default");
    std::fflush(stdout);

    std::optional<Reference> reference;
    if (origins.empty()) {
        if (o.sha256) {
            reference = Reference{*o.sha256, -1};
            std::printf("reference:      SHA-256 %s (given)\n", o.sha256->c_str());
        } else {
            try {
                reference = fetchReference(urls.front());
                std::printf("reference:      SHA-256 %s of %lld bytes, one plain GET of %s\n",
                            reference->sha256.c_str(), static_cast<long long>(reference->length),
                            urls.front().c_str());
            } catch (const std::exception& e) {
                std::printf("FAIL: no reference digest: %s (give --sha256)\n", e.what());
                return false;
            }
        }
        std::fflush(stdout);
    }

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    if (o.unknownSize && o.sparsePiece > 0) {
        std::printf("FAIL: --unknown-size and --sparse-piece do not go together\n");
        return false;
    }
    settleDisk();
    const Outcome r = runClient(o, urls, o.unknownSize ? std::nullopt : size, content);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);

    const int64_t fileSize = size ? *size : r.streamed;
    std::printf("wall time:      %.3f s\n", r.wallSeconds);
    std::printf("rate:           %.1f MiB/s (%.1f MB/s)\n", fileSize / MIB / r.wallSeconds,
                fileSize / 1e6 / r.wallSeconds);
    std::printf("bytes received: %lld / %lld file size (%.4f)\n", static_cast<long long>(r.received),
                static_cast<long long>(fileSize), fileSize > 0 ? static_cast<double>(r.received) / fileSize : 0.0);
    for (size_t i = 0; i < origins.size(); ++i) {
        int gets = 0, ranged = 0, heads = 0;
        int64_t asked = 0;
        for (const auto& req : origins[i]->requests()) {
            if (req.method == "GET") {
                ++gets;
                if (const auto range = req.header("Range")) {
                    ++ranged;
                    asked += rangeLength(*range);
                }
            } else if (req.method == "HEAD") {
                ++heads;
            }
        }
        std::printf("source %-28s %.1f MiB/s/conn: %d GET (%d ranged, %.1f KiB asked on average), %d HEAD, "
                    "%llu connections\n",
                    origins[i]->url("/file").c_str(), originRates[i] / MIB, gets, ranged, ranged ? asked / 1024.0 / ranged : 0.0,
                    heads, static_cast<unsigned long long>(origins[i]->connectionCount()));
    }
    if (origins.empty()) std::printf("requests per source: not known for --url sources\n");
    const double user = timevalSeconds(after.ru_utime) - timevalSeconds(before.ru_utime);
    const double sys = timevalSeconds(after.ru_stime) - timevalSeconds(before.ru_stime);
    std::printf("cpu time:       %.3f s user + %.3f s system = %.3f s (%.3f s per MiB%s)\n", user, sys, user + sys,
                fileSize > 0 ? (user + sys) / (fileSize / MIB) : 0.0, origins.empty() ? "" : "; origins included");
    std::printf("peak RSS:       %.1f MiB", after.ru_maxrss / 1024.0);
    if (content) std::printf(" (content held once by the origins: %.1f MiB)", content->size() / MIB);
    std::printf("\n");
    std::printf("dispatch:       %s\n", dispatchText(r).c_str());

    bool pass = false;
    if (!r.completed) {
        std::printf("FAIL: download did not complete: %s\n", r.error.c_str());
    } else if (!r.error.empty()) {
        std::printf("FAIL: %s\n", r.error.c_str());
    } else if (content) {
        pass = r.bytesMatch;
        std::printf("%s: %lld bytes read back %s the served bytes\n", pass ? "PASS" : "FAIL",
                    static_cast<long long>(r.streamed), pass ? "equal" : "differ from");
    } else {
        const bool lengthOk = (!size || r.streamed == *size) && (reference->length < 0 || r.streamed == reference->length);
        pass = lengthOk && r.sha256 == reference->sha256;
        std::printf("%s: %lld bytes read back, SHA-256 %s %s the reference\n", pass ? "PASS" : "FAIL",
                    static_cast<long long>(r.streamed), r.sha256.c_str(),
                    r.sha256 == reference->sha256 ? "equal to" : "differs from");
        if (!lengthOk) std::printf("FAIL: the length differs from the size given or the reference's\n");
    }

    if (o.aria2) {
        settleDisk();
        if (const std::optional<double> aria2Seconds = runAria2(urls, content); aria2Seconds && pass) {
            std::printf("engine / aria2c time: %.3f (below 1 is faster than aria2c)\n", r.wallSeconds / *aria2Seconds);
        }
    }
    if (!origins.empty() && pass) {
        // What the sources could deliver together: every request at its
        // origin's per-connection limit.
        double sum = 0;
        for (const int64_t rate : originRates) sum += static_cast<double>(rate) * o.urlsPerOrigin;
        if (sum > 0) {
            std::printf("share of the sources' summed rate (%.1f MiB/s over %zu requests): %.1f %%\n", sum / MIB,
                        urls.size(), 100.0 * (fileSize / r.wallSeconds) / sum);
        }
    }
    std::fflush(stdout);
    for (auto& origin : origins) origin->stop();
    return pass;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --progress-delay given with the comparison cases.
std::optional<int> suiteProgressDelay;

// One comparison case: the origins, the engine's settings and the peers.
struct Case {
    std::string name;
    int sources = 4;
    int urlsPerOrigin = 4;
    int64_t ratePerConnection = 20LL << 20;
    std::optional<int64_t> slowSourceRate;
    int64_t size = 50LL << 20;
    std::vector<Peer> peers;
    // The first origin names a tree document of the content (served beside
    // it) and a Last-Modified date; the engine runs once unverified and once
    // verified against the tree.
    bool treeVerified = false;
    // The engine is not told the size (a first visit).
    bool unknownSize = false;
};

struct CaseResult {
    Case c;
    int runs = 0;  // per tool
    bool pass = true;
    double engine = -1;
    double verified = -1;  // the tree-verified engine run, when the case has one
    std::vector<double> peers;  // medians, -1 when a peer never succeeded
    double share = -1;          // of the summed per-connection rates
    double slowTail = 0;        // median s the slow origin's bytes came after the others' (negative: before)
    bool slowTailKnown = false;
    double firstSecondRequests = -1;
    double usPerRequest = -1;
    double usPerRequestFirstSecond = -1;
    double idle = -1;  // median share of the fast sources' time after their last bytes
};

// Runs the engine and every peer in turn, `repeat` rounds, each round
// starting with the next tool, so that a load that comes and goes falls on
// all of them alike.
CaseResult runCase(const Case& c, const std::shared_ptr<const std::string>& content, int repeat) {
    CaseResult result;
    result.c = c;
    result.runs = repeat;
    std::vector<std::unique_ptr<testsupport::TestOrigin>> origins;
    std::vector<std::string> urls;
    double summedRate = 0;
    std::string slowPrefix;
    const int total = c.sources + (c.slowSourceRate ? 1 : 0);
    std::optional<thexdoc::Document> tree;
    if (c.treeVerified) {
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content->data()), content->size());
        tree = thexdoc::document(bytes);
    }
    for (int i = 0; i < total; ++i) {
        testsupport::TestOrigin::Options options;
        options.address = total > 1 ? "127.0.0." + std::to_string(2 + i) : "127.0.0.1";
        auto origin = std::make_unique<testsupport::TestOrigin>(options);
        testsupport::OriginResource resource;
        resource.content = content;
        if (tree) {
            resource.lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
            if (i == 0) {
                const std::string root = util::Base32::encode(tree->root);
                resource.headers = {{"X-Content-URN", "urn:tree:tiger/:" + root},
                                    {"X-Thex-URI", origin->url("/file.thex") + ";" + root}};
                origin->putContent("/file.thex", std::string(tree->bytes.begin(), tree->bytes.end()));
            }
        }
        origin->put("/file", resource);
        const int64_t rate = i < c.sources ? c.ratePerConnection : *c.slowSourceRate;
        origin->setConnectionRate(rate);
        summedRate += static_cast<double>(rate) * c.urlsPerOrigin;
        if (i >= c.sources) slowPrefix = origin->url("/");
        urls.push_back(origin->url("/file"));
        for (int k = 1; k < c.urlsPerOrigin; ++k) urls.push_back(origin->url("/file?copy=" + std::to_string(k)));
        origins.push_back(std::move(origin));
    }
    std::printf("\n== %s, %.0f MiB, %zu URL%s\n", c.name.c_str(), static_cast<double>(c.size) / MIB, urls.size(),
                urls.size() == 1 ? "" : "s");
    std::fflush(stdout);

    Options o;
    o.progressDelay = suiteProgressDelay;
    if (urls.size() > 1) {
        o.averageSlots = static_cast<int>(urls.size());
        o.maxSlots = static_cast<int>(urls.size());
    } else {
        // One source pipelines into a second slot: the engine's defaults.
        o.averageSlots.reset();
    }
    // Tool 0 is the engine, then (with a tree) the verified engine, then
    // the peers.
    const size_t engines = c.treeVerified ? 2 : 1;
    const size_t tools = engines + c.peers.size();
    std::vector<std::vector<double>> times(tools);
    std::vector<double> tails, firstRequests, perRequest, perRequestFirst, idles;
    for (int round = 0; round < repeat; ++round) {
        for (size_t k = 0; k < tools; ++k) {
            const size_t tool = (k + static_cast<size_t>(round)) % tools;
            for (auto& origin : origins) origin->clearLog();
            settleDisk();
            if (tool >= engines) {
                if (auto t = runPeer(c.peers[tool - engines], urls, content)) times[tool].push_back(*t);
                continue;
            }
            const bool verified = tool == 1;
            const Outcome r = runClient(o, urls, c.unknownSize ? std::nullopt : std::optional<int64_t>(c.size), content,
                                        slowPrefix, verified);
            const bool pass = r.completed && r.error.empty() && r.bytesMatch;
            result.pass = result.pass && pass;
            std::printf("%s: %.3f s, %.1f MiB/s, %s; %s", verified ? "engine, tree-verified" : "engine", r.wallSeconds,
                        static_cast<double>(c.size) / MIB / r.wallSeconds, pass ? "PASS" : "FAIL",
                        dispatchText(r).c_str());
            if (!slowPrefix.empty() && r.slowLast >= 0 && r.othersLast >= 0) {
                std::printf("; slow origin's last bytes %.3f s %s the rest's", std::fabs(r.slowLast - r.othersLast),
                            r.slowLast <= r.othersLast ? "before" : "after");
                tails.push_back(r.slowLast - r.othersLast);
            }
            if (c.ratePerConnection > 0)
                std::printf("; fast sources idle %.1f %% of their time before their first bytes, %.1f %% after their "
                            "last",
                            100 * r.idle.start, 100 * r.idle.end);
            std::printf("\n");
            if (!pass) std::printf("FAIL: %s\n", r.error.empty() ? "bytes differ" : r.error.c_str());
            std::fflush(stdout);
            if (!pass) continue;
            times[tool].push_back(r.wallSeconds);
            if (verified) continue;
            idles.push_back(r.idle.end);
            if (r.requests > 0) perRequest.push_back(r.dispatchCpu * 1e6 / static_cast<double>(r.requests));
            if (r.firstSecondRequests > 0) {
                firstRequests.push_back(static_cast<double>(r.firstSecondRequests));
                perRequestFirst.push_back(r.firstSecondCpu * 1e6 / static_cast<double>(r.firstSecondRequests));
            }
        }
    }
    for (auto& origin : origins) origin->stop();
    result.engine = median(times[0]);
    if (c.treeVerified) result.verified = median(times[1]);
    for (size_t k = engines; k < tools; ++k) result.peers.push_back(median(times[k]));
    if (result.engine > 0 && summedRate > 0) result.share = static_cast<double>(c.size) / result.engine / summedRate;
    if (!tails.empty()) {
        result.slowTail = median(tails);
        result.slowTailKnown = true;
    }
    result.firstSecondRequests = median(firstRequests);
    result.usPerRequest = median(perRequest);
    result.usPerRequestFirstSecond = median(perRequestFirst);
    result.idle = median(idles);
    return result;
}

void printSummary(const std::vector<CaseResult>& results) {
    std::printf("\n== summary: medians of each tool's runs; ratio = engine time / peer time (below 1: engine faster)\n");
    for (const CaseResult& r : results) {
        std::printf("%-44s %5.0f MiB  %d runs  engine %7.3f s", r.c.name.c_str(), static_cast<double>(r.c.size) / MIB,
                    r.runs, r.engine);
        if (r.c.treeVerified) {
            if (r.verified > 0 && r.engine > 0) {
                std::printf(" | tree-verified %.3f s, cost of verifying %.2fx", r.verified, r.verified / r.engine);
            } else {
                std::printf(" | tree-verified -");
            }
        }
        // With a tree the peers are compared with the verified run.
        const double ours = r.c.treeVerified ? r.verified : r.engine;
        for (size_t k = 0; k < r.c.peers.size(); ++k) {
            if (r.peers[k] > 0 && ours > 0) {
                std::printf(" | %s %.3f s, ratio %.2f", r.c.peers[k].label.c_str(), r.peers[k], ours / r.peers[k]);
            } else {
                std::printf(" | %s -", r.c.peers[k].label.c_str());
            }
        }
        if (r.c.ratePerConnection > 0 && r.share > 0) std::printf(" | %.0f %% of summed rate", 100 * r.share);
        if (r.c.ratePerConnection > 0 && r.idle >= 0) std::printf(" | fast sources idle at the end %.1f %%", 100 * r.idle);
        if (r.slowTailKnown)
            std::printf(" | slow origin ends %.3f s %s the rest", std::fabs(r.slowTail),
                        r.slowTail <= 0 ? "before" : "after");
        if (r.usPerRequest >= 0) std::printf(" | dispatch %.1f us/request", r.usPerRequest);
        if (r.firstSecondRequests >= 0)
            std::printf(" (first second %.0f requests, %.1f us each)", r.firstSecondRequests,
                        r.usPerRequestFirstSecond);
        std::printf("%s\n", r.pass ? "" : " | FAILED RUNS");
    }
    std::fflush(stdout);
}

// One small download through the engine, untimed: what a process pays once
// (the TLS library's start, the engine's thread pools) would otherwise fall
// on whichever tool runs first.
void warmUp() {
    const auto content = makeContent(1LL << 20);
    testsupport::TestOrigin origin;
    testsupport::OriginResource resource;
    resource.content = content;
    origin.put("/file", resource);
    Options o;
    o.averageSlots.reset();
    const Outcome r = runClient(o, {origin.url("/file")}, static_cast<int64_t>(content->size()), content);
    if (!(r.completed && r.bytesMatch)) std::printf("warm-up download failed: %s\n", r.error.c_str());
    origin.stop();
}

// The comparison cases, run when no options of the program's own are given:
//   (a) four origins on 127.0.0.2 to 127.0.0.5 at 20 MiB/s per connection,
//       each listed four times so that the engine runs sixteen requests (the
//       engine keeps one request per source; aria2c -x4 opens four
//       connections per server), beside aria2c -x4 -s16 with its default
//       20 MiB minimum piece and with -k1M (the fair peer below 100 MiB);
//   (b) the same and a fifth origin at 2 MiB/s, beside aria2c -k1M;
//   (c) one unthrottled origin into a new file, beside curl -o and aria2c -x1;
//   (e) the origins of (a) on a first visit: the engine learns the size
//       from the first answer, beside aria2c -k1M;
//   (d) the origins of (a), the first one naming a tree document of the
//       content: the engine unverified and verified against the tree (as the
//       cache verifies downloads), beside aria2c (default and -k1M) checking
//       the file's SHA-256 with --checksum;
// at 50 MiB, 256 MiB and 1 GiB ((c) at 256 MiB and 1 GiB, (d) at 50 and 256 MiB).
// repeat: the runs per tool and case, or nothing for the defaults: five for
// the single origin at 1 GiB, whose runs (the engine's and curl's alike)
// are short and swing most, so that one slow run moves a median of three
// too far; three for the rest, which take a minute a round at 1 GiB.
bool runSuite(std::optional<int> repeat, const std::string& only, int64_t onlySize) {
    std::vector<CaseResult> results;
    bool pass = true;
    warmUp();
    for (const int64_t size : {50LL << 20, 256LL << 20, 1LL << 30}) {
        if (onlySize > 0 && size != onlySize) continue;
        const auto content = makeContent(size);
        Case a;
        a.name = "(a) 4 origins x 4, 20 MiB/s per connection";
        a.size = size;
        a.peers = {aria2Default(), aria2Piece1M()};
        Case b = a;
        b.name = "(b) (a) and one more origin x 4 at 2 MiB/s";
        b.slowSourceRate = 2LL << 20;
        b.peers = {aria2Piece1M()};
        Case e = a;
        e.name = "(e) (a) on a first visit, size unknown";
        e.unknownSize = true;
        e.peers = {aria2Piece1M()};
        std::vector<Case> cases = {a, b, e};
        if (size <= (256LL << 20) && (only.empty() || only == "(d)")) {
            Sha256 digest;
            digest.update(content->data(), content->size());
            Case d = a;
            d.name = "(d) (a) with a tree: unverified, tree-verified";
            d.treeVerified = true;
            const std::string sha = digest.hex();
            d.peers = {aria2Checksum(sha, false), aria2Checksum(sha, true)};
            cases.push_back(d);
        }
        if (size >= (256LL << 20)) {
            Case single;
            single.name = "(c) 1 unthrottled origin";
            single.sources = 1;
            single.urlsPerOrigin = 1;
            single.ratePerConnection = 0;
            single.size = size;
            single.peers = {curlFile(), aria2Single()};
            cases.push_back(single);
        }
        for (const Case& c : cases) {
            if (!only.empty() && c.name.rfind(only, 0) != 0) continue;
            const bool single = c.sources == 1 && c.ratePerConnection == 0;
            results.push_back(runCase(c, content, repeat.value_or(single && size >= (1LL << 30) ? 5 : 3)));
            pass = pass && results.back().pass;
        }
    }
    printSummary(results);
    return pass;
}

// Whether options other than Google Benchmark's, and other than --repeat,
// were given.
bool ownOptionsGiven(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.rfind("--benchmark_", 0) == 0) continue;
        if (arg == "--repeat") {
            ++i;
            continue;
        }
        if (arg.rfind("--repeat=", 0) == 0) continue;
        if (arg == "--case" || arg == "--case-size" || arg == "--progress-delay") {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

std::optional<int> repeatOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg(argv[i]);
        std::string value;
        if (arg == "--repeat" && i + 1 < argc) value = argv[i + 1];
        if (arg.rfind("--repeat=", 0) == 0) value = arg.substr(9);
        if (!value.empty()) return parseCount("--repeat", value, 1);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    if (!ownOptionsGiven(argc, argv)) {
        try {
            std::string only;
            int64_t onlySize = 0;
            for (int i = 1; i + 1 < argc; ++i) {
                if (std::string_view(argv[i]) == "--case") only = std::string("(") + argv[i + 1] + ")";
                if (std::string_view(argv[i]) == "--case-size") onlySize = parseBytes("--case-size", argv[i + 1]);
                if (std::string_view(argv[i]) == "--progress-delay")
                    suiteProgressDelay = parseCount("--progress-delay", argv[i + 1], 0);
            }
            return runSuite(repeatOption(argc, argv), only, onlySize) ? 0 : 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_multisource: %s\n", e.what());
            return 2;
        }
    }
    Options o;
    try {
        o = parseArgs(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_multisource: %s\n", e.what());
        usage(stderr);
        return 2;
    }

    return runOne(o) ? 0 : 1;
}
