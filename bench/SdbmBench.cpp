// The page database beside gdbm and LMDB, in one run, on the same URL-like
// keys with 200-byte values and no syncing: inserts/s, hit and miss
// lookups/s, the time to open the database again, and the size on disk.
// Figures are printed with their ratio to gdbm's.
//
//   bench_SdbmBench [--keys=N ...]     (default: 100000 and 1000000)
//
// LMDB commits every 1000 inserts (one transaction per insert is not how it
// is used) and reads in one read transaction; gdbm and the page database have
// no transactions.

#include "sdbm/EightKibiSdbm.h"

#include <gdbm.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The strings stay owned here while the stores borrow views of them, so a Data must outlive and
// stay unchanged during each run that uses it. The entries keys[i], misses[i] and values[i] share
// an index.
struct Data {
    std::vector<std::string> keys;
    std::vector<std::string> misses;
    std::vector<std::string> values;
    std::vector<size_t> order;  // hit lookups in random order
};

// The fixed seed gives all three stores the same input and makes repeated runs of one binary
// comparable. All of it is built before any clock starts, so generation costs nothing in the
// figures.
Data makeData(size_t n) {
    Data d;
    std::mt19937_64 rng(42);
    // The item number i keeps keys distinct even when the random parts repeat, which the pair
    // count after reopening relies on. The tag keeps the misses apart from the stored keys:
    // "/media/" never equals "/other/". With a 20-digit i a URL has about 85 characters, so buf
    // does not truncate it.
    auto url = [&rng](size_t i, const char* tag) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "http://host%u.example.com/%s/%08llx/item%zu.html?session=%llu",
                      static_cast<unsigned>(rng() % 97), tag, static_cast<unsigned long long>(rng() & 0xFFFFFFFF), i,
                      static_cast<unsigned long long>(rng() % 100000));
        return std::string(buf);
    };
    for (size_t i = 0; i < n; ++i) {
        d.keys.push_back(url(i, "media"));
        d.misses.push_back(url(i, "other"));
        std::string v(200, '\0');
        for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
        d.values.push_back(std::move(v));
    }
    // A shuffled permutation, not random picks: each key is looked up exactly once, so a correct
    // store finds exactly n of them.
    d.order.resize(n);
    for (size_t i = 0; i < n; ++i) d.order[i] = i;
    std::shuffle(d.order.begin(), d.order.end(), rng);
    return d;
}

struct Result {
    double insertsPerSec = 0, hitsPerSec = 0, missesPerSec = 0, reopenMs = 0;
    uintmax_t bytes = 0;
};

// Counts allocated blocks, which stat reports in 512-byte units, rather than the file length, so
// holes in a sparse file are not charged. For example, 8 blocks are 4096 bytes whatever st_size
// says. A file that cannot be examined counts as 0.
uintmax_t onDisk(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<uintmax_t>(st.st_blocks) * 512;
}

// A view without a copy; it is valid only while s lives unchanged.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result runSdbm(const Data& d, const fs::path& dir) {
    Result r;
    {
        // The inner scope ends this handle before the second open, so the reopen time covers a
        // database that was closed. Opening and closing stay outside the insert time.
        sdbm::EightKibiSdbm db(dir, "bench", "rw");
        auto t = Clock::now();
        for (size_t i = 0; i < d.keys.size(); ++i) db.putBytes(bytes(d.keys[i]), bytes(d.values[i]));
        r.insertsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
        db.close();
    }
    auto t = Clock::now();
    sdbm::EightKibiSdbm db(dir, "bench", "rw");
    r.reopenMs = seconds(t) * 1000;
    if (db.size() != static_cast<int32_t>(d.keys.size())) throw std::runtime_error("sdbm lost pairs");
    // One counter runs through both loops: the hits should add n and the misses nothing, so the
    // sum must equal the number of keys. Using the results also keeps the lookups from being idle
    // work.
    size_t found = 0;
    t = Clock::now();
    for (size_t i : d.order) found += db.getBytes(bytes(d.keys[i])).has_value();
    r.hitsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
    t = Clock::now();
    for (const auto& k : d.misses) found += db.getBytes(bytes(k)).has_value();
    r.missesPerSec = static_cast<double>(d.misses.size()) / seconds(t);
    if (found != d.keys.size()) throw std::runtime_error("sdbm lookups wrong");
    r.bytes = onDisk(dir / "bench.dir") + onDisk(dir / "bench.pag");
    db.close();
    return r;
}

// The cast is needed because datum has a non-const pointer; gdbm only reads keys and values passed
// in this way.
datum datumOf(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int>(s.size())}; }

Result runGdbm(const Data& d, const fs::path& dir) {
    Result r;
    const std::string file = (dir / "bench.gdbm").string();
    {
        // GDBM_NEWDB starts from an empty file even if one exists, and block size 0 leaves the
        // choice to gdbm. Without GDBM_SYNC, stores are not forced to disk one by one.
        GDBM_FILE db = gdbm_open(file.c_str(), 0, GDBM_NEWDB, 0644, nullptr);
        if (!db) throw std::runtime_error("gdbm_open");
        auto t = Clock::now();
        for (size_t i = 0; i < d.keys.size(); ++i)
            if (gdbm_store(db, datumOf(d.keys[i]), datumOf(d.values[i]), GDBM_REPLACE) != 0)
                throw std::runtime_error("gdbm_store");
        r.insertsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
        gdbm_close(db);
    }
    auto t = Clock::now();
    GDBM_FILE db = gdbm_open(file.c_str(), 0, GDBM_READER, 0644, nullptr);
    if (!db) throw std::runtime_error("gdbm_open");
    r.reopenMs = seconds(t) * 1000;
    size_t found = 0;
    t = Clock::now();
    for (size_t i : d.order) {
        datum v = gdbm_fetch(db, datumOf(d.keys[i]));
        if (v.dptr) ++found;
        // gdbm_fetch returns memory the caller must free, and a null dptr on a miss, which free
        // accepts. Allocation and release are therefore part of the measured lookup.
        std::free(v.dptr);
    }
    r.hitsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
    t = Clock::now();
    for (const auto& k : d.misses) {
        datum v = gdbm_fetch(db, datumOf(k));
        if (v.dptr) ++found;
        std::free(v.dptr);
    }
    r.missesPerSec = static_cast<double>(d.misses.size()) / seconds(t);
    if (found != d.keys.size()) throw std::runtime_error("gdbm lookups wrong");
    gdbm_close(db);
    r.bytes = onDisk(file);
    return r;
}

// For calls where any nonzero code is a failure. The lookups below test mdb_get themselves,
// because a missing key is an ordinary result there.
void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val valOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

Result runLmdb(const Data& d, const fs::path& dir) {
    Result r;
    const fs::path path = dir / "lmdb";
    fs::create_directories(path);
    // Used for both the first open and the reopen, so the reopen time includes the short
    // transaction that obtains dbi. Committing it keeps the handle usable in later transactions.
    auto open = [&](MDB_env** env, MDB_dbi* dbi, unsigned flags) {
        check(mdb_env_create(env), "env_create");
        // The map size is the upper limit of the database, and puts fail once it is full. It
        // reserves address space, not 8 GiB of disk.
        check(mdb_env_set_mapsize(*env, size_t{8} << 30), "mapsize");
        check(mdb_env_open(*env, path.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | flags, 0644), "env_open");
        MDB_txn* txn;
        check(mdb_txn_begin(*env, nullptr, 0, &txn), "txn");
        check(mdb_dbi_open(txn, nullptr, 0, dbi), "dbi");
        check(mdb_txn_commit(txn), "commit");
    };
    {
        MDB_env* env;
        MDB_dbi dbi;
        open(&env, &dbi, 0);
        auto t = Clock::now();
        MDB_txn* txn = nullptr;
        for (size_t i = 0; i < d.keys.size(); ++i) {
            if (!txn) check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
            MDB_val k = valOf(d.keys[i]), v = valOf(d.values[i]);
            check(mdb_put(txn, dbi, &k, &v, 0), "put");
            // Commits after i = 999, 1999 and so on; the next pass begins a new transaction. With
            // 1500 keys the last 500 are committed after the loop, while with 100000 nothing is
            // left and txn is null.
            if (i % 1000 == 999) {
                check(mdb_txn_commit(txn), "commit");
                txn = nullptr;
            }
        }
        if (txn) check(mdb_txn_commit(txn), "commit");
        r.insertsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
        mdb_env_close(env);
    }
    auto t = Clock::now();
    MDB_env* env;
    MDB_dbi dbi;
    open(&env, &dbi, 0);
    r.reopenMs = seconds(t) * 1000;
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn");
    size_t found = 0;
    t = Clock::now();
    for (size_t i : d.order) {
        MDB_val k = valOf(d.keys[i]), v;
        if (mdb_get(txn, dbi, &k, &v) == 0) {
            // v points into the memory map and is valid only while the read transaction lasts.
            std::string copy(static_cast<const char*>(v.mv_data), v.mv_size);  // as the others hand out copies
            ++found;
        }
    }
    r.hitsPerSec = static_cast<double>(d.keys.size()) / seconds(t);
    t = Clock::now();
    for (const auto& key : d.misses) {
        MDB_val k = valOf(key), v;
        if (mdb_get(txn, dbi, &k, &v) == 0) ++found;
    }
    r.missesPerSec = static_cast<double>(d.misses.size()) / seconds(t);
    // Ends the read transaction, which must happen before the environment is closed; a reader has
    // nothing to commit.
    mdb_txn_abort(txn);
    mdb_env_close(env);
    if (found != d.keys.size()) throw std::runtime_error("lmdb lookups wrong");
    r.bytes = onDisk(path / "data.mdb");
    return r;
}

// Ratios are r divided by gdbm, so gdbm's own row shows 1.00. The lower bounds on reopen time and
// size prevent a division by zero. MB is decimal: 40000000 bytes print as 40.0.
void print(const char* name, const Result& r, const Result& gdbm) {
    std::printf("  %-6s inserts/s %10.0f (%5.2fx)  hits/s %10.0f (%5.2fx)  misses/s %10.0f (%5.2fx)  "
                "reopen ms %8.2f (%6.2fx)  MB %7.1f (%4.2fx)\n",
                name, r.insertsPerSec, r.insertsPerSec / gdbm.insertsPerSec, r.hitsPerSec,
                r.hitsPerSec / gdbm.hitsPerSec, r.missesPerSec, r.missesPerSec / gdbm.missesPerSec, r.reopenMs,
                r.reopenMs / std::max(gdbm.reopenMs, 1e-6), static_cast<double>(r.bytes) / 1e6,
                static_cast<double>(r.bytes) / static_cast<double>(std::max<uintmax_t>(gdbm.bytes, 1)));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    // The option may be repeated, and the sizes run in the order given. Other arguments are
    // ignored.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--keys=", 7) == 0) sizes.push_back(std::strtoull(argv[i] + 7, nullptr, 10));
    if (sizes.empty()) sizes = {100000, 1000000};
    for (size_t n : sizes) {
        const Data data = makeData(n);
        // The process id keeps simultaneous runs apart. Clearing the directory first removes
        // leftovers of an earlier process with the same id, so each size starts with empty stores.
        const fs::path dir = fs::temp_directory_path() / ("sdbm-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        try {
            // All three runs finish before anything is printed, since each row needs gdbm's
            // result; a failure therefore prints no partial table.
            const Result gdbm = runGdbm(data, dir);
            const Result sdbm = runSdbm(data, dir);
            const Result lmdb = runLmdb(data, dir);
            std::printf("%zu keys, 200-byte values, no sync (ratios: to gdbm; reopen and size: lower is better)\n", n);
            print("sdbm", sdbm, gdbm);
            print("gdbm", gdbm, gdbm);
            print("lmdb", lmdb, gdbm);
        } catch (const std::exception& e) {
            // One failing store ends the whole benchmark: the files are removed and the remaining
            // sizes are skipped.
            std::fprintf(stderr, "failed: %s\n", e.what());
            fs::remove_all(dir);
            return 1;
        }
        fs::remove_all(dir);
    }
    return 0;
}
