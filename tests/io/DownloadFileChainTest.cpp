// The download client's default data-file chain, end to end: hole-free
// writing over a temporary file that is moved lazily, written out of order
// by several threads, must give a byte-exact file at its final name when
// completed and leave no file behind when closed incomplete.

#include "io/AntiHoleRaf.h"
#include "io/FileRaf.h"
#include "io/LazyRenameRaf.h"
#include "io/RafTestSupport.h"
#include "io/TempRaf.h"
#include "platform/SystemProperties.h"
#include "support/TempDir.h"
#include "util/FileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using io::AntiHoleRaf;
using io::FileRaf;
using io::LazyRenameRaf;
using io::Raf;
using io::TempRaf;
using rafsupport::Worker;
namespace fs = std::filesystem;

namespace {

// 512 KiB, both the limit given to AntiHoleRaf and the ceiling for the sampled buffer size. The
// two larger downloads, of about 3 MiB and 2 MiB, would break it if their blocks simply piled up
// in memory.
constexpr int32_t HELD_LIMIT = 524288;

// pos is the place in the file and also the index into the test data.
struct Block {
    int64_t pos;
    int32_t len;
};

// The fixed seed gives the same bytes on each run, and their irregular values make a misplaced
// block show up in the comparison.
std::vector<uint8_t> content(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(99);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Cuts [0, size) into blocks of uneven length, shuffled.
std::vector<Block> shuffledBlocks(int64_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Block> blocks;
    for (int64_t pos = 0; pos < size;) {
        // Capping at size - pos ends the last block exactly at size: with 777 bytes left, a draw
        // of 12000 gives 777. The blocks therefore cover the range without gap or overlap, and no
        // two threads write the same byte.
        const int64_t len = std::min<int64_t>(size - pos, std::uniform_int_distribution<int64_t>(1, 40000)(rng));
        blocks.push_back({pos, static_cast<int32_t>(len)});
        pos += len;
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    return blocks;
}

std::vector<uint8_t> bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing directory counts as empty, because the iterator would throw on it.
size_t entriesIn(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class DownloadFileChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(finalDir_);
        temp_ = util::FileUtil::createTempFile(std::nullopt);
        auto file = std::make_shared<FileRaf>(temp_, "rw");
        auto lazy = std::make_shared<LazyRenameRaf>(file);
        // Under this mode the file outlives close() only if it was both renamed and set read-only.
        // The tests take the cases apart: both done, renamed only, and read-only only.
        auto tempRaf = std::make_shared<TempRaf>(lazy, TempRaf::KEEP_IF_RENAMED_AND_READ_ONLY);
        auto anti = std::make_shared<AntiHoleRaf>(tempRaf, HELD_LIMIT);
        anti_ = anti.get();
        chain_ = anti;
    }

    // Writes the blocks from several threads; the holder moves the file to
    // its final name part way through when moveAt is reached.
    void writeConcurrently(const std::vector<uint8_t>& data, const std::vector<Block>& blocks, size_t count,
                           size_t moveAt) {
        std::atomic<size_t> next{0};
        std::atomic<int32_t> maxHeld{0};
        auto body = [&]() -> int32_t {
            // fetch_add gives each index to one thread, so the rename runs at most once, while the
            // others may be writing. A moveAt equal to count is not reached and leaves the file
            // unmoved.
            for (size_t i; (i = next.fetch_add(1)) < count;) {
                if (i == moveAt) chain_->renameTo(final_);
                const Block& b = blocks[i];
                chain_->seekAndWrite(b.pos, data.data(), static_cast<int32_t>(b.pos), b.len);
                int32_t held = anti_->getBufferSize();
                int32_t seen = maxHeld.load();
                // Raises the maximum to held. A failed exchange reloads seen, so with held 300 the
                // loop stops once another thread has stored 400.
                while (held > seen && !maxHeld.compare_exchange_weak(seen, held)) {
                }
            }
            return 0;
        };
        {
            std::vector<std::unique_ptr<Worker>> workers;
            for (int t = 0; t < 4; ++t) workers.push_back(std::make_unique<Worker>(body, "chain-writer"));
            for (auto& w : workers) {
                ASSERT_TRUE(w->join());
                ASSERT_FALSE(w->error()) << w->errorMessage();
            }
        }
        EXPECT_LE(maxHeld.load(), HELD_LIMIT);
    }

    // The order of these members matters. user.home must point into home_ before dataTmp_ is
    // worked out and SetUp creates the temporary file; on destruction chain_ goes first, while
    // both directories still exist.
    testsupport::TempDir home_;
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    fs::path dataTmp_ = *util::FileUtil::getBelmoorDir() / "tmp";
    testsupport::TempDir dir_;
    fs::path finalDir_ = dir_ / "downloads";
    fs::path final_ = finalDir_ / "movie.avi";
    fs::path temp_;
    std::shared_ptr<Raf> chain_;
    // Does not own; valid only as long as chain_ holds the chain.
    AntiHoleRaf* anti_ = nullptr;
};

TEST_F(DownloadFileChainTest, CompletedDownloadIsByteExactAtItsFinalName) {
    const int64_t size = 3 * 1024 * 1024 + 777;
    const auto data = content(static_cast<size_t>(size));
    const auto blocks = shuffledBlocks(size, 5);
    EXPECT_EQ(dataTmp_, temp_.parent_path());

    writeConcurrently(data, blocks, blocks.size(), blocks.size() / 3);
    EXPECT_EQ(size, chain_->length());
    EXPECT_FALSE(fs::exists(final_));  // still parked under a temporary name
    // The rename has already taken the file out of the temporary directory, though the final name
    // does not exist yet.
    EXPECT_EQ(0u, entriesIn(dataTmp_));

    // Completion as the client does it: exact length, read-only, close.
    chain_->setLength(size);
    // Has to come before close(), which decides by it whether the file is kept.
    chain_->setReadOnly();
    chain_->close();

    ASSERT_TRUE(fs::exists(final_));
    EXPECT_TRUE(bytesOf(final_) == data);
    EXPECT_EQ(1u, entriesIn(finalDir_));
    EXPECT_EQ(0u, entriesIn(dataTmp_));
}

TEST_F(DownloadFileChainTest, IncompleteDownloadLeavesNoFileBehind) {
    const int64_t size = 2 * 1024 * 1024;
    const auto data = content(static_cast<size_t>(size));
    const auto blocks = shuffledBlocks(size, 11);

    // Half the blocks are written and the file is moved at the fourth, but setReadOnly() is not
    // called, so close() must delete it.
    writeConcurrently(data, blocks, blocks.size() / 2, 3);
    EXPECT_EQ(1u, entriesIn(finalDir_));  // the parked temporary file
    chain_->close();
    EXPECT_EQ(0u, entriesIn(finalDir_));
    EXPECT_EQ(0u, entriesIn(dataTmp_));
}

TEST_F(DownloadFileChainTest, UnmovedDownloadIsDeletedAtClose) {
    const auto data = content(100000);
    const auto blocks = shuffledBlocks(100000, 3);
    writeConcurrently(data, blocks, blocks.size(), blocks.size());
    chain_->setReadOnly();
    chain_->close();
    EXPECT_EQ(0u, entriesIn(dataTmp_));
}

TEST_F(DownloadFileChainTest, ForgottenChainIsCleanedUp) {
    const auto data = content(50000);
    chain_->seekAndWrite(20000, data.data(), 0, 10000);
    chain_->renameTo(final_);
    // Drops the last reference, so the destructors have to do the cleaning up. anti_ would dangle
    // after this and is cleared.
    chain_.reset();  // nobody closes it
    anti_ = nullptr;
    EXPECT_EQ(0u, entriesIn(finalDir_));
    EXPECT_EQ(0u, entriesIn(dataTmp_));
}

}  // namespace
