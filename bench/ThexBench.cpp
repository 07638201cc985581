// Tiger tree hashing beside rhash's tree hash (rhash --tth) of the same bytes,
// in one run: the one-pass tree digest, the calculated tree fed through the
// aligning and digesting files by 16 KiB writes in random order, and the
// plain Tiger digest of the bytes as the floor of what hashing costs. Each
// kind runs several times alternating with the others; the summary compares
// the best run of each (the machine is shared, the best run is the least
// disturbed). A last pass feeds 1 GiB through the write path and reports the
// heap it held at its peak.
#include "thex/DigestRaf.h"
#include "thex/HashAligningRaf.h"
#include "thex/HashTreeBuilder.h"
#include "thex/HashTreeDigest.h"
#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"
#include "io/BlackHoleRaf.h"

#include "platform/Logging.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

// Times four ways of hashing the same 256 MiB, then measures the heap one of them needs. The
// benchmark functions take the bytes, or the file holding them, from one shared Content and leave
// their best time and their root in globals, which main prints and compares after the library has
// run them all. WritePath wires up the chain of files and tree builder for both the timed runs and
// the memory pass. A timed chain run reads back the nodes of a single tree level, and rootOf folds
// them into the root that is compared.
extern char** environ;

namespace {

// A multiple of 8 for the generator and of 64 KiB for the digest loops, which take whole blocks
// without checking for a short last one. It also stays below 2 GiB because the chain benchmark
// passes file offsets as int32_t buffer offsets.
constexpr size_t CONTENT_BYTES = 256u << 20;
constexpr int32_t PIECE = 16384;
// reportMemory writes a full PIECE at each start, so this must be a multiple of PIECE; here it
// makes 65536 pieces.
constexpr size_t MEMORY_FILE_BYTES = size_t{1} << 30;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Content {
    std::vector<uint8_t> bytes;
    std::filesystem::path dir;
    std::filesystem::path file;
    Content() : bytes(CONTENT_BYTES) {
        // The fixed seed gives the same bytes, and so the same roots, from one run of the program
        // to the next.
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t v = rng();
            std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, bytes.data() + i);
        }
        dir = std::filesystem::temp_directory_path() / ("tandrix-thex-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        file = dir / "content.bin";
        // The stream is local, so it is flushed and closed when the constructor ends, before rhash
        // opens the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~Content() {
        // With an error_code a failed removal is reported here instead of thrown, which would end
        // the program from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Content& content() {
    static Content c;
    return c;
}

// High half of each byte first and in lower case, so 0xA7 becomes a7; the roots are compared as
// text with what rhash prints.
std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// Best times in seconds over all rounds. The start value 1e9 means that a kind has not run, for
// instance because a filter left it out, and main tests for it before printing a rate.
double rawBest = 1e9, digestBest = 1e9, chainBest = 1e9, rhashBest = 1e9;
std::string rhashRoot, digestRoot, chainRoot;

void BM_RawTiger(benchmark::State& state) {
    const auto& bytes = content().bytes;
    for (auto _ : state) {
        const auto start = Clock::now();
        thex::TigerMessageDigest tiger;
        // The same 64 KiB blocks as in BM_HashTreeDigest, 4096 calls each, so the two differ by
        // the work of the tree and not by the feeding.
        for (size_t pos = 0; pos < bytes.size(); pos += 65536) tiger.update(std::span(bytes).subspan(pos, 65536));
        // Nothing else reads this digest, and without a use the compiler could drop the work being
        // timed.
        benchmark::DoNotOptimize(tiger.digest());
        rawBest = std::min(rawBest, seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CONTENT_BYTES));
}

void BM_HashTreeDigest(benchmark::State& state) {
    const auto& bytes = content().bytes;
    for (auto _ : state) {
        const auto start = Clock::now();
        thex::HashTreeDigest d(std::make_unique<thex::TigerMessageDigest>(), 1024);
        for (size_t pos = 0; pos < bytes.size(); pos += 65536) d.update(std::span(bytes).subspan(pos, 65536));
        digestRoot = hex(d.digest());
        digestBest = std::min(digestBest, seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CONTENT_BYTES));
}

// The root over the kept nodes, pairing as the tree does.
std::vector<uint8_t> rootOf(std::vector<std::vector<uint8_t>> level) {
    // Each pass hashes neighbours in pairs until one node is left: 5 nodes become 3, then 2, then
    // 1. The level passed in must hold at least one node, since the last line takes its front.
    while (level.size() > 1) {
        std::vector<std::vector<uint8_t>> up;
        for (size_t i = 0; i < level.size(); i += 2) {
            // A last node without a partner moves up unchanged; it is neither hashed again nor
            // paired with itself.
            if (i + 1 == level.size()) {
                up.push_back(level[i]);
                continue;
            }
            thex::TigerMessageDigest t;
            // The leading byte 1 marks an inner node in the tree hash, so that a pair of digests
            // cannot hash like a leaf with the same content.
            t.update(1);
            t.update(level[i]);
            t.update(level[i + 1]);
            up.push_back(t.digest());
        }
        level = std::move(up);
    }
    return level.front();
}

// The members are initialised in the order they are declared, and each one is built from those
// above it: digest needs builder, and top needs digest, params and the builder's tracker.
// Reordering the declarations would use members before they exist.
struct WritePath {
    thex::HashTreeParameters params;
    std::shared_ptr<thex::HashTreeBuilder> builder;
    std::shared_ptr<thex::DigestRaf> digest;
    std::shared_ptr<thex::HashAligningRaf> top;
    // The level whose nodes are read back for the root, chosen by a segment size of 64 KiB.
    int32_t kept;
    explicit WritePath(int64_t size)
        : params(size, 1024, 24),
          builder(std::make_shared<thex::HashTreeBuilder>(params, nullptr,
                                                          std::make_unique<thex::TigerMessageDigest>(), std::nullopt,
                                                          thex::ThexConstants::MODE_READ_WRITE)),
          digest(std::make_shared<thex::DigestRaf>(std::make_shared<io::BlackHoleRaf>("rw"), builder, 1024)),
          top(std::make_shared<thex::HashAligningRaf>(digest, params, builder->getTracker(), 0, 1024, 2,
                                                      thex::ThexConstants::MODE_READ_WRITE)),
          kept(params.getLevelForSegmentSize(65536)) {
        builder->setAnnihilationLevels(kept + 1, params.getTreeDepth() - 1);
        // The builder is needed to construct top, so it can only be told about top afterwards.
        builder->setDataRaf(top);
    }
};

// 16 KiB pieces in random order; shifted moves every piece boundary off the
// segment grid.
std::vector<int64_t> pieceOrder(size_t size, uint32_t seed) {
    std::vector<int64_t> starts;
    for (size_t pos = 0; pos < size; pos += PIECE) starts.push_back(static_cast<int64_t>(pos));
    std::shuffle(starts.begin(), starts.end(), std::mt19937(seed));
    return starts;
}

void BM_AligningDigestChain(benchmark::State& state) {
    const auto& bytes = content().bytes;
    const bool shifted = state.range(0) != 0;
    const auto order = pieceOrder(bytes.size(), 3);
    for (auto _ : state) {
        const auto start = Clock::now();
        WritePath path(static_cast<int64_t>(bytes.size()));
        for (int64_t piece : order) {
            // Shifted pieces still cover the file without gap or overlap. Piece 0 writes 0 to
            // 16896, piece 16384 writes 16896 to 33280, and the last one is cut at the end of the
            // file and is 512 bytes short.
            int64_t from = piece + (shifted ? 512 : 0);
            int64_t to = std::min<int64_t>(from + PIECE, static_cast<int64_t>(bytes.size()));
            if (shifted && piece == 0) from = 0;
            if (shifted && piece + PIECE >= static_cast<int64_t>(bytes.size())) to = static_cast<int64_t>(bytes.size());
            if (to > from) {
                // The buffer holds the whole file, so the offset into it is the file position
                // itself.
                path.top->seekAndWrite(from, bytes.data(), static_cast<int32_t>(from), static_cast<int32_t>(to - from));
            }
        }
        // The clock stops before the nodes are read and folded by rootOf, so the chain's time
        // covers its setup and the writes but not the root.
        const double s = seconds(start);
        std::vector<std::vector<uint8_t>> nodes;
        for (int64_t j = 0; j < path.params.getHashCount(path.kept); ++j) {
            std::vector<uint8_t> node(24);
            path.builder->read(path.kept, j, node.data(), 0);
            nodes.push_back(node);
        }
        // Only the aligned order enters the summary; the shifted run reports its own rate and the
        // segments left in the pool.
        if (!shifted) {
            chainRoot = hex(rootOf(nodes));
            chainBest = std::min(chainBest, s);
        }
        state.counters["pending_segments_at_end"] = path.top->getIndexedBuffer().getInUseCount();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CONTENT_BYTES));
}

void BM_RhashTth(benchmark::State& state) {
    const std::string file = content().file.string();
    for (auto _ : state) {
        const auto start = Clock::now();
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv points into these strings, so they have to outlive the spawn call; the list ends
        // with a null pointer as exec requires.
        std::vector<std::string> args = {"rhash", "--printf=%x{tth}", file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "rhash", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or the read loop below would never see the end of
        // the output.
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            state.SkipWithError("rhash not found (scripts/setup installs it)");
            return;
        }
        std::string out;
        char buf[256];
        // Read to the end before waiting: a child blocked on a full pipe would never exit.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("rhash failed");
        rhashRoot = out;
        rhashBest = std::min(rhashBest, seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CONTENT_BYTES));
}

// One iteration per entry, so that the library does not repeat a kind on its own and the rounds
// really alternate. Real time is needed because rhash works in a child process, whose CPU time is
// not this one's.
#define THEX_ROUND                                                                                   \
    BENCHMARK(BM_RhashTth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);             \
    BENCHMARK(BM_RawTiger)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);             \
    BENCHMARK(BM_HashTreeDigest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);       \
    BENCHMARK(BM_AligningDigestChain)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
THEX_ROUND
THEX_ROUND
THEX_ROUND
// Piece boundaries off the segment grid: partial segments wait in the pool.
BENCHMARK(BM_AligningDigestChain)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t heapInUse() {
    // Large blocks are mapped directly and counted apart from the arenas, so both figures are
    // added.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap held by the write path of a 1 GiB file fed in random 16 KiB pieces
// (generated per piece, so the content itself is never held).
void reportMemory(bool shuffled) {
    std::vector<uint8_t> piece(PIECE);
    auto order = pieceOrder(MEMORY_FILE_BYTES, 5);
    if (!shuffled) std::sort(order.begin(), order.end());
    // Taken after the piece buffer and the order are allocated, so neither counts as heap of the
    // write path.
    const size_t before = heapInUse();
    size_t peak = 0;
    {
        WritePath path(static_cast<int64_t>(MEMORY_FILE_BYTES));
        size_t n = 0;
        for (int64_t start : order) {
            // The fill changes from piece to piece and repeats after 256 of them, as only the low
            // byte of the piece number is kept.
            std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(start / PIECE));
            path.top->seekAndWrite(start, piece.data(), 0, PIECE);
            // Sampled every 64 pieces, 1024 times in all, to spare a heap walk per write; a
            // shorter peak in between can be missed.
            if (++n % 64 == 0) peak = std::max(peak, heapInUse());
        }
        peak = std::max(peak, heapInUse());
        std::printf("1 GiB write path, 16 KiB pieces %s: peak heap %.0f KiB above the start (node pool %d bytes, %d "
                    "kept nodes)\n",
                    shuffled ? "in random order" : "in order",
                    (static_cast<double>(peak) - static_cast<double>(before)) / 1024.0,
                    path.builder->getIndexedBuffer()->getByteSize(), path.builder->getIndexedBuffer()->getInUseCount());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // As in production, where the tree components log at error only.
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    // Makes the bytes and the file before any benchmark starts, and after the arguments were
    // accepted.
    content();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double mib = static_cast<double>(CONTENT_BYTES) / (1 << 20);
    // Each ratio is rhash's time over the other's, so above 1 is faster than rhash: 0.5 s against
    // 1 s prints 512 MiB/s and 2.00. Without an rhash time there is nothing to compare with, and
    // the table is left out.
    if (rhashBest < 1e9) {
        std::printf("best runs over 256 MiB (MiB/s, ratio to rhash --tth):\n");
        std::printf("  rhash --tth           %7.0f  1.00\n", mib / rhashBest);
        if (digestBest < 1e9) std::printf("  HashTreeDigest        %7.0f  %.2f\n", mib / digestBest, rhashBest / digestBest);
        if (chainBest < 1e9) {
            std::printf("  aligning+digest chain %7.0f  %.2f\n", mib / chainBest, rhashBest / chainBest);
        }
        if (rawBest < 1e9) std::printf("  raw Tiger digest      %7.0f  %.2f\n", mib / rawBest, rhashBest / rawBest);
        std::printf("roots: rhash %s, digest %s, chain %s: %s\n", rhashRoot.c_str(), digestRoot.c_str(),
                    chainRoot.c_str(),
                    rhashRoot == digestRoot && digestRoot == chainRoot ? "agree" : "DIFFER");
    }
    reportMemory(false);
    reportMemory(true);
    return 0;
}
