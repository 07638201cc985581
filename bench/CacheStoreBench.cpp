// The cache's stores beside real peers, in one run:
//   - the start-up scan of the disk store over N cached files beside `du -s`
//     on the same tree;
//   - N metadata puts, cached gets and cold gets through the metadata
//     store's whole stack (caching, negative caching, write-behind, page
//     databases and header files) beside the same records in gdbm;
//   - eviction while entries are written at twice the budget: the highest
//     cost seen against the budget, and the evictor thread's CPU time
//     against the wall time of the run;
//   - 64 KiB reads of cached files through the disk file store beside a
//     gdbm record fetch with open, pread and close of the same files.
// Figures are printed with their ratio to the peer's.
//
//   bench_CacheStoreBench [--files=N] [--entries=N] [--rounds=N] [--only=scan|metadata|eviction|files]
//   (default 100000 files and entries, 100 rounds of cached gets over the
//   1000 newest entries, every part)

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/RafManagerImpl.h"
#include "net/EndToEndHeaders.h"
#include "platform/InputStream.h"
#include "store/AbstractObjectStore.h"
#include "store/FileEntryImpl.h"
#include "store/SimpleFileEntryFactory.h"
#include "util/RangeSet.h"

#include <fcntl.h>
#include <gdbm.h>
#include <log4cxx/logger.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed seconds from start until now, on the steady clock, so that a change of the system time
// during a run cannot distort a figure.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string url(size_t i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "http://host%zu.example.com/media/%08zx/item%zu.flv", i % 97, i * 2654435761u % 0xFFFFFFFF, i);
    return buf;
}

// The headers of record i, with a length and an ETag that vary with i, so the stored records
// differ from one another. For i = 2 the Content-Length is 100002 and the ETag is "15838", quotes
// included.
std::shared_ptr<const net::EndToEndHeaders> headersFor(size_t i) {
    auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    h->addHeader("Content-Type", "video/x-flv");
    h->addHeader("Content-Length", std::to_string(100000 + i));
    h->addHeader("ETag", "\"" + std::to_string(i * 7919) + "\"");
    h->addHeader("Last-Modified", "Sat, 26 Dec 2026 10:00:00 GMT");
    return h;
}

// The stored text form of the same headers, as gdbm's value.
std::string textOf(const net::EndToEndHeaders& h) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    // A header name maps to a list of values, and each value becomes a line of its own.
    for (const auto& [k, v] : h.getHeaders())
        for (const auto& value : v) s += k + ": " + value + "\r\n";
    return s + "X-Serialize-Version: 1.0\r\n\r\n";
}

// Takes the vector by value, so sorting leaves the caller's trial order as it was. The vector must
// not be empty. With an even count the upper of the two middle values is returned: 1, 2, 3, 4
// gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds the tree once, then times the store's scan and du in pairs. The unpaired run of each
// before the loop brings the tree's directory data into the system's caches, so the first timed
// round is not a special case.
void scanBench(size_t files) {
    const fs::path dir = fs::temp_directory_path() / ("cache-scan-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (size_t i = 0; i < files; ++i) {
        char rel[64];
        // Spreads the files over 3 x 256 = 768 directories, since 3 and 256 share no factor. File
        // 300 becomes 20261220/2c/f-0-300.dat.
        std::snprintf(rel, sizeof rel, "2026122%zu/%02zx/f-0-%zu.dat", i % 3, i % 256, i);
        const fs::path p = dir / rel;
        // Files 0, 256, 512 and so on create their directory without asking first; the others
        // create it only when it is not there yet. create_directories does nothing for a directory
        // that exists.
        if (i % 256 == 0 || !fs::exists(p.parent_path())) fs::create_directories(p.parent_path());
        // Sizes run from 1 to 2000 bytes and then start again, so no file is empty: file 1999 has
        // 2000 bytes and file 2000 has 1.
        std::ofstream(p, std::ios::binary) << std::string(1 + i % 2000, 'x');
    }
    // Alternating rounds, medians: a change of load meets both alike.
    int64_t bytes = durovoveziz::DurovoVezizFileStore::presentBytes(dir);  // warm the caches
    // The quotes keep a temporary path with spaces in one piece. du's time includes starting a
    // shell and the du process, while the store's scan runs inside this process.
    const std::string cmd = "du -s '" + dir.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "du failed\n");
    std::vector<double> oursTimes, duTimes, ratios;
    for (int r = 0; r < 7; ++r) {
        auto t0 = Clock::now();
        bytes = durovoveziz::DurovoVezizFileStore::presentBytes(dir);
        const double a = seconds(t0);
        t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "du failed\n");
        const double b = seconds(t0);
        oursTimes.push_back(a);
        duTimes.push_back(b);
        // A ratio of times, so below 1 means the store's scan was faster. Each one compares two
        // neighbouring runs; the printed ratio is the median of these and need not equal the
        // quotient of the two printed times.
        ratios.push_back(a / b);
    }
    const double ours = median(oursTimes);
    const double du = median(duTimes);
    std::printf("start-up scan of %zu files: %.1f ms (%lld bytes present); du -s: %.1f ms; ratio %.2fx du (median "
                "of 7 alternating rounds)\n",
                files, ours * 1000, static_cast<long long>(bytes), du * 1000, median(ratios));
    fs::remove_all(dir);
}

// Cached gets are timed in alternating trials, ours then gdbm's over the
// same keys, so that a change of load on the machine meets both alike; the
// figures are the medians of the trials.
void metadataBench(size_t n, int rounds) {
    const fs::path dir = fs::temp_directory_path() / ("metadata-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "gdbm");
    // Keys and headers are built before the clock starts, so making them is charged to neither
    // side. Index n - 1 is the newest entry, since the puts go upward.
    std::vector<std::shared_ptr<const net::EndToEndHeaders>> hs;
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
        hs.push_back(headersFor(i));
        keys.push_back(url(i));
    }
    const size_t hot = std::min<size_t>(1000, n);  // what the caching stores hold
    const int trials = 5;

    const std::string file = (dir / "gdbm" / "m.db").string();
    // GDBM_NEWDB starts from an empty database, GDBM_NOLOCK leaves out file locking, and block
    // size 0 lets gdbm choose its own.
    GDBM_FILE db = gdbm_open(file.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0644, nullptr);
    // Fetches count keys out of keys[from..n-1], wrapping round at the end, and returns how many
    // were found. With n = 100000, from = 99000 and stride 1, fetch 1000 is back at key 99000, so
    // a large count makes repeated rounds over the hot keys.
    auto gdbmGets = [&](size_t from, size_t count, size_t stride) {
        size_t found = 0;
        for (size_t j = 0; j < count; ++j) {
            const std::string& k = keys[from + (j * stride) % (n - from)];
            // datum holds a non-const pointer, hence the cast; gdbm only reads the key.
            datum key{const_cast<char*>(k.data()), static_cast<int>(k.size())};
            datum val = gdbm_fetch(db, key);
            if (val.dptr) {
                ++found;
                // gdbm_fetch returns a malloc'ed copy that the caller must free. Freeing it is
                // part of gdbm's measured cost.
                std::free(val.dptr);
            }
        }
        return found;
    };

    double put = 0, gput = 0, heldWrite = 0;
    std::vector<double> ours, theirs, ratios;
    {
        // This block ends the first store's life before another one is opened on the same
        // directory for the cold gets.
        durovoveziz::MetadataStore s(dir / "metadata", "metadata", -1);
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) s.put(keys[i], hs[i]);
        // The clock stops when the last put returns, before close(), so whatever the write-behind
        // still holds at that moment is not in the figure.
        put = seconds(t0);

        // The text forms are made before the clock is restarted, so gdbm is charged for storing
        // them and not for formatting them.
        std::vector<std::string> texts;
        for (size_t i = 0; i < n; ++i) texts.push_back(textOf(*hs[i]));
        t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            datum key{const_cast<char*>(keys[i].data()), static_cast<int>(keys[i].size())};
            datum val{const_cast<char*>(texts[i].data()), static_cast<int>(texts[i].size())};
            gdbm_store(db, key, val, GDBM_REPLACE);
        }
        gput = seconds(t0);

        // Makes r rounds over the hot newest keys and counts the hits, which the caller compares
        // with the number of gets it asked for.
        auto oursGets = [&](int r) {
            size_t found = 0;
            for (int round = 0; round < r; ++round)
                for (size_t i = n - hot; i < n; ++i) found += s.get(keys[i]) != nullptr;
            return found;
        };
        oursGets(1);  // warm both
        gdbmGets(n - hot, hot, 1);
        // Splits the rounds over the trials, rounding down but never below one. The default 100
        // rounds give 20 per trial, or 20000 gets over 1000 keys; 3 rounds still give 1 per trial.
        const int perTrial = std::max(1, rounds / trials);
        const double gets = static_cast<double>(perTrial) * hot;
        for (int t = 0; t < trials; ++t) {
            t0 = Clock::now();
            // A shortfall is only reported on standard error. The rate below is still worked out
            // from the full number of gets, so figures printed after such a message should not be
            // used.
            if (oursGets(perTrial) != static_cast<size_t>(gets)) std::fprintf(stderr, "cached gets missed\n");
            const double a = gets / seconds(t0);
            t0 = Clock::now();
            if (gdbmGets(n - hot, static_cast<size_t>(gets), 1) != static_cast<size_t>(gets))
                std::fprintf(stderr, "gdbm gets missed\n");
            const double b = gets / seconds(t0);
            ours.push_back(a);
            theirs.push_back(b);
            // A ratio of rates, so here above 1 means the store was faster, the reverse of the
            // scan's ratio of times.
            ratios.push_back(a / b);
        }
        // What the reads' held access updates cost when their batch goes
        // down (at most once per 10 s, or per 10000 entries read).
        t0 = Clock::now();
        // Called before close() so that this write gets a time of its own.
        s.writeHeldAccesses();
        heldWrite = seconds(t0);
        s.close();
    }
    double cold = 0, gcold = 0;
    {
        // A new store object over the files the first one left. Cold refers to the store's own
        // memory: nothing here empties the system's page cache.
        durovoveziz::MetadataStore s(dir / "metadata", "metadata", -1);
        auto t0 = Clock::now();
        size_t found = 0;
        // Steps through the keys 7919 apart instead of in the order they were written. As 7919 is
        // prime, each key comes up exactly once unless n is a multiple of it. With n = 100000 the
        // order starts 0, 7919, 15838, and step 13 wraps to 2947. The gdbm pass below uses the
        // same order.
        for (size_t i = 0; i < n; ++i) found += s.get(keys[(i * 7919) % n]) != nullptr;
        cold = seconds(t0);
        if (found != n) std::fprintf(stderr, "cold gets missed %zu\n", n - found);
        s.close();
        t0 = Clock::now();
        if (gdbmGets(0, n, 7919) != n) std::fprintf(stderr, "gdbm gets missed\n");
        gcold = seconds(t0);
    }
    gdbm_close(db);
    // For equal work the ratio of two rates is the inverse ratio of their times, hence gput / put:
    // 2 s for the store against 1 s for gdbm prints 0.500x.
    std::printf("metadata, %zu entries: puts %.0f/s (gdbm %.0f/s, %.3fx); cached gets over the %zu newest: %.0f/s "
                "(gdbm %.0f/s over the same keys, %.2fx, median of %d alternating trials; trial ratios",
                n, n / put, n / gput, gput / put, hot, median(ours), median(theirs), median(ratios), trials);
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("); held access updates of %zu entries written in %.1f ms; cold gets after a reopen %.0f/s (gdbm "
                "%.0f/s, %.3fx)\n",
                hot, heldWrite * 1000, n / cold, n / gcold, gcold / cold);
    fs::remove_all(dir);
}

// CPU time of the first thread whose name starts with prefix, in seconds.
double threadCpu(const std::string& prefix) {
    // Linux lists each thread of the process as a directory here, with its name in comm, cut to 15
    // characters. A longer prefix could therefore not match.
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream stat(t.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the thread name in parentheses, and the name may hold
        // spaces, as "Cache Evictor" does. Splitting starts behind the last parenthesis and the
        // space after it, so the name cannot shift the field numbers.
        const auto close = all.rfind(')');
        std::vector<std::string> f;
        size_t pos = close + 2;
        while (pos < all.size()) {
            const size_t sp = all.find(' ', pos);
            f.push_back(all.substr(pos, sp - pos));
            if (sp == std::string::npos) break;
            pos = sp + 1;
        }
        // utime and stime are fields 14 and 15 (1-based) of stat; f starts at field 3.
        return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // No running thread has such a name.
    return -1;
}

// Writes 2 * budget entries under different keys, so that no put merely replaces an earlier one
// and the store has to evict while the writes go on.
void evictionBench(size_t budget) {
    const fs::path dir = fs::temp_directory_path() / ("eviction-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    durovoveziz::MetadataStore s(dir, "metadata", static_cast<int64_t>(budget));
    auto h = headersFor(1);
    int64_t highest = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < 2 * budget; ++i) {
        s.put(url(i), h);
        // The cost is sampled once after each put, so a higher value between two samples goes
        // unseen.
        highest = std::max(highest, s.getStorageCost());
    }
    const double wall = seconds(t0);
    // Read while the store is still open: the thread's directory under /proc disappears when the
    // thread ends.
    const double cpu = threadCpu("Cache Evictor");
    std::printf("eviction, %zu writes at a budget of %zu: highest cost %lld (%.1f%% of budget); evictor CPU %.2f s of "
                "%.2f s (%.1f%% of a core); %lld passes, %lld removals\n",
                2 * budget, budget, static_cast<long long>(highest), 100.0 * highest / budget, cpu, wall,
                100.0 * cpu / wall, static_cast<long long>(s.getEvictor().getPassCount()),
                static_cast<long long>(s.getEvictor().getRemovalCount()));
    s.close();
    fs::remove_all(dir);
}

// Reads of cached files as a server makes them (look-up, a stream, 64 KiB
// at a random offset, close) through the disk file store, beside what a
// store without entries would do per read: gdbm's fetch of the record, then
// open, pread and close of the file. Alternating trials, medians.
void filesBench(size_t n, int rounds) {
    // The engine logs at INFO: its debug lines cost nothing there.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getInfo());
    const fs::path dir = fs::temp_directory_path() / ("files-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "gdbm");
    constexpr int64_t size = 1 << 20;
    constexpr size_t chunk = 64 * 1024;
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    // The factory has to be in the context before the manager is built from it, and the manager
    // before the store receives the context.
    context->setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
    auto manager = std::make_shared<durovoveziz::RafManagerImpl>(static_cast<int32_t>(n) + 1,
                                                                 context->getFileEntryFactory());
    context->setRafManager(manager);
    const std::string dbFile = (dir / "gdbm" / "f.db").string();
    GDBM_FILE db = gdbm_open(dbFile.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0644, nullptr);
    std::vector<std::string> keys, paths;
    double oursMedian = 0, theirsMedian = 0, ratio = 0;
    std::vector<double> ratios;
    {
        // The store lives in this block, so it is closed and destroyed before the manager is shut
        // down. The results are copied to variables outside the block for the same reason.
        durovoveziz::DurovoVezizFileStore s(dir / "cache", "cache", -1, *context);
        const std::string bytes(static_cast<size_t>(size), 'x');
        for (size_t i = 0; i < n; ++i) {
            char id[64];
            std::snprintf(id, sizeof id, "20261228/10/f-0-%zu.dat", i);
            // The id is both the file's path below the store's base directory and the id given to
            // the entry, so the two have to agree.
            const fs::path file = s.getBaseDir() / id;
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << bytes;
            keys.push_back("urn:sha1:FILE" + std::to_string(i));
            paths.push_back(file.string());
            auto entry = store::AbstractObjectStore<store::FileEntry>::createDefaultEntry(keys.back(), id);
            // Range ends are inclusive: 0 to 1048575 marks the whole 1 MiB file as present.
            util::RangeSet avail(util::Range(int64_t{0}, size - 1));
            entry->setAttributes(std::make_shared<const store::ObjectStoreEntry::Attributes>(
                store::ObjectStoreEntry::Attributes{{store::FileStore::FILE_SIZE_ATTRIBUTE, size},
                                                    {store::FileStore::AVAILABLE_BYTES_ATTRIBUTE, avail}}));
            auto stats = entry->getAccessStatistics()->clone();
            stats->setStorageCost(size);
            entry->setAccessStatistics(stats);
            s.put(keys.back(), std::make_shared<store::FileEntryImpl>(file, avail, size), entry, false);
            // gdbm's record holds comparable facts as text, for the first file
            // "20261228/10/f-0-0.dat 1048576 0-1048575".
            const std::string record = std::string(id) + " " + std::to_string(size) + " 0-" + std::to_string(size - 1);
            datum k{const_cast<char*>(keys.back().data()), static_cast<int>(keys.back().size())};
            datum v{const_cast<char*>(record.data()), static_cast<int>(record.size())};
            gdbm_store(db, k, v, GDBM_REPLACE);
        }
        std::vector<uint8_t> buf(chunk);
        // A fixed seed makes the sequence of offsets repeat from run to run. Both sides draw from
        // the same sequence, one after the other.
        uint64_t seed = 12345;
        const auto offset = [&] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The offset is at most 1048576 - 65536 - 1 = 983039, so a full 64 KiB always lies
            // inside the file and a short read means a failure.
            return static_cast<int64_t>((seed >> 33) % (size - chunk));
        };
        auto ours = [&](size_t reads) {
            size_t done = 0;
            for (size_t j = 0; j < reads; ++j) {
                auto entry = s.getFileEntry(keys[j % n]);
                if (!entry) continue;
                auto in = entry->openStream();
                int64_t skip = offset();
                // skip() may pass over fewer bytes than asked, so it is repeated until the offset
                // is reached or it makes no more progress.
                while (skip > 0) {
                    const int64_t k = in->skip(skip);
                    if (k <= 0) break;
                    skip -= k;
                }
                size_t got = 0;
                // A read may also return less than asked; got is both the number of bytes so far
                // and the place in buf where the next ones go.
                while (got < chunk) {
                    const int32_t r = in->read(buf.data(), static_cast<int32_t>(got), static_cast<int32_t>(chunk - got));
                    if (r <= 0) break;
                    got += static_cast<size_t>(r);
                }
                in->close();
                // Only a complete 64 KiB counts, so the caller's comparison also notices short
                // reads.
                done += got == chunk;
            }
            return done;
        };
        auto theirs = [&](size_t reads) {
            size_t done = 0;
            for (size_t j = 0; j < reads; ++j) {
                const std::string& key = keys[j % n];
                datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
                datum v = gdbm_fetch(db, k);
                if (!v.dptr) continue;
                // The record is copied out before gdbm's buffer is freed, and testing it below
                // makes it part of what a read needs to count.
                const std::string record(v.dptr, static_cast<size_t>(v.dsize));
                std::free(v.dptr);
                const int fd = ::open(paths[j % n].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                done += ::pread(fd, buf.data(), chunk, offset()) == static_cast<ssize_t>(chunk) && !record.empty();
                ::close(fd);
            }
            return done;
        };
        // With 64 files and 100 rounds each trial makes 6400 reads, or 400 MiB. The untimed passes
        // below first touch each file once on either side.
        const size_t perTrial = static_cast<size_t>(std::max(1, rounds)) * n;
        ours(n);
        theirs(n);
        std::vector<double> a, b;
        for (int t = 0; t < 5; ++t) {
            auto t0 = Clock::now();
            if (ours(perTrial) != perTrial) std::fprintf(stderr, "file reads missed\n");
            a.push_back(perTrial / seconds(t0));
            t0 = Clock::now();
            if (theirs(perTrial) != perTrial) std::fprintf(stderr, "gdbm file reads missed\n");
            b.push_back(perTrial / seconds(t0));
            ratios.push_back(a.back() / b.back());
        }
        oursMedian = median(a);
        theirsMedian = median(b);
        ratio = median(ratios);
        // The store is closed while the manager and the context it was built with still exist.
        s.close();
    }
    gdbm_close(db);
    manager->shutdown();
    std::printf("cached file reads of 64 KiB over %zu files: %.0f/s (gdbm record + open/pread/close %.0f/s, %.2fx, "
                "median of 5 alternating trials; trial ratios",
                n, oursMedian, theirsMedian, ratio);
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
    fs::remove_all(dir);
}

}  // namespace

// Runs the chosen parts one after another. Unknown arguments are ignored, an unknown --only name
// runs no part, and a value that is not a number ends the program with an exception from stoul or
// stoi.
int main(int argc, char** argv) {
    size_t files = 100000, entries = 100000;
    std::string only;
    int rounds = 100;
    for (int i = 1; i < argc; ++i) {
        // The length given to strncmp is that of the option with its equals sign, and the same
        // number leads to the value behind it.
        if (std::strncmp(argv[i], "--files=", 8) == 0) files = std::stoul(argv[i] + 8);
        if (std::strncmp(argv[i], "--entries=", 10) == 0) entries = std::stoul(argv[i] + 10);
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::stoi(argv[i] + 9);
    }
    if (only.empty() || only == "scan") scanBench(files);
    if (only.empty() || only == "metadata") metadataBench(entries, rounds);
    // The eviction part takes a tenth of the entries as its budget: the default 100000 gives
    // 10000, and so 20000 writes.
    if (only.empty() || only == "eviction") evictionBench(entries / 10);
    // At most 64 files, since each takes 1 MiB on disk. Here --rounds is the number of passes over
    // the files per trial, not a total shared between the trials as in the metadata part.
    if (only.empty() || only == "files") filesBench(std::min<size_t>(files, 64), rounds);
    return 0;
}
