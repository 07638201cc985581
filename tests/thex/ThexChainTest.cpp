// Content written in arbitrary pieces through the aligning and digesting
// files gives the same tree as a direct computation, as the one-pass digest
// and as rhash.

#include "thex/DigestRaf.h"
#include "thex/HashAligningRaf.h"
#include "thex/HashTreeBuilder.h"
#include "thex/HashTreeDigest.h"
#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"

#include "ThexTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using thex::HashTreeParameters;
using thex::ThexConstants;
using Bytes = std::vector<uint8_t>;

namespace {

// The write path under test. Content enters at the top, which passes it on in whole segments to
// the digesting file; that one stores it and feeds the hashes to the builder. The members are
// initialised in the order of their declaration, and each one takes earlier ones as arguments, so
// the order of the fields matters.
struct Chain {
    // keptLevel -1: keep the level whose nodes span 64 KiB.
    Chain(const Bytes& content, int32_t keptLevel)
        : params(static_cast<int64_t>(content.size()), 1024, 24),
          builder(std::make_shared<thex::HashTreeBuilder>(params, nullptr,
                                                          std::make_unique<thex::TigerMessageDigest>(), std::nullopt,
                                                          ThexConstants::MODE_READ_WRITE)),
          storage(std::make_shared<thextest::RecordingRaf>(content)),
          digest(std::make_shared<thex::DigestRaf>(storage, builder, 1024)),
          top(std::make_shared<thex::HashAligningRaf>(digest, params, builder->getTracker(), 0, 1024, 2,
                                                      ThexConstants::MODE_READ_WRITE)) {
        kept = keptLevel >= 0 ? keptLevel : params.getLevelForSegmentSize(65536);
        // The levels below the kept one, down to the leaves, may give up their nodes once the
        // parents are computed. The kept level itself stays in memory until it is read.
        builder->setAnnihilationLevels(kept + 1, params.getTreeDepth() - 1);
        // The builder needs a way back to the content, because a node that was dropped is computed
        // again from it when read.
        builder->setDataRaf(top);
    }
    HashTreeParameters params;
    std::shared_ptr<thex::HashTreeBuilder> builder;
    std::shared_ptr<thextest::RecordingRaf> storage;
    std::shared_ptr<thex::DigestRaf> digest;
    std::shared_ptr<thex::HashAligningRaf> top;
    int32_t kept = 0;
    // The highest slot count seen after any write, which shows peak memory use where the final
    // count would not.
    int32_t maxNodeSlots = 0;

    // Writes the content in random pieces in random order.
    void writeShuffled(const Bytes& content, uint32_t seed, size_t maxPiece) {
        std::mt19937 rng(seed);
        std::vector<std::pair<size_t, size_t>> pieces;
        // Cuts the content into adjoining pieces of 1 to maxPiece bytes, the last one clipped to
        // the end. Whatever order they are written in, each byte arrives exactly once.
        for (size_t pos = 0; pos < content.size();) {
            const size_t n = std::min<size_t>(1 + rng() % maxPiece, content.size() - pos);
            pieces.emplace_back(pos, n);
            pos += n;
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (const auto& [pos, n] : pieces) {
            top->seekAndWrite(static_cast<int64_t>(pos), content.data(), static_cast<int32_t>(pos),
                              static_cast<int32_t>(n));
            // The pool pointer may be null, so it is tested before use.
            if (auto* pool = builder->getIndexedBuffer()) maxNodeSlots = std::max(maxNodeSlots, pool->getSlotCount());
        }
        // Empty content produces no pieces and so no write that could complete the tree; the
        // builder has to be told to finish.
        if (content.empty()) builder->finish();
    }

    Bytes read(int32_t level, int64_t index) {
        Bytes node(24);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is
        // recorded here and the test goes on.
        EXPECT_TRUE(builder->read(level, index, node.data(), 0));
        return node;
    }
};

// Computes the root in one pass without the builder or any stored nodes, as an independent answer
// to compare with.
Bytes oneShotRoot(const Bytes& content) {
    thex::HashTreeDigest d(std::make_unique<thex::TigerMessageDigest>(), 1024);
    d.update(content);
    return d.digest();
}

TEST(ThexChainTest, OneMebibyteInRandomUnalignedPieces) {
    const Bytes content = thextest::randomBytes(1 << 20, 42);
    const auto expected = thextest::nodesSpanning(content, 65536);
    ASSERT_EQ(expected.size(), 16u);

    Chain chain(content, -1);
    chain.writeShuffled(content, 1, 40000);
    EXPECT_EQ(chain.params.getSegmentSize(chain.kept), 65536);
    // Only the kept nodes stay in memory once everything is written.
    EXPECT_EQ(chain.builder->getIndexedBuffer()->getInUseCount(), 16);
    // No partly filled segment may be left over: each one was completed by its neighbours and
    // passed on, despite the random order.
    EXPECT_EQ(chain.top->getIndexedBuffer().getInUseCount(), 0);
    for (int64_t j = 0; j < 16; ++j) EXPECT_EQ(chain.read(chain.kept, j), expected[j]) << j;
    // Read nodes are dropped; reading recomputes them from the content.
    for (int64_t j : {0, 7, 15}) EXPECT_EQ(chain.read(chain.kept, j), expected[j]) << j;

    // Keeping level 0 leaves just the root, so the levels below it are folded away while the
    // pieces still arrive out of order.
    Chain rooted(content, 0);
    rooted.writeShuffled(content, 2, 3000);
    const Bytes root = rooted.read(0, 0);
    EXPECT_EQ(root, thextest::root(content));
    EXPECT_EQ(root, oneShotRoot(content));
    testsupport::TempDir dir;
    EXPECT_EQ(thextest::hex(root), thextest::rhashTth(dir, content));
}

TEST(ThexChainTest, TheNodePoolStaysBoundedByTheKeptLevel) {
    // 16 MiB in order, in unaligned pieces: what stays in memory is one node
    // per 64 KiB plus at most a pending node per level.
    const Bytes content = thextest::randomBytes(16 << 20, 4);
    Chain chain(content, -1);
    size_t pieces = 0;
    for (size_t pos = 0; pos < content.size(); ++pieces) {
        // The lengths cycle from 16384 to 16984 bytes in steps of 100, so the ends of the pieces
        // soon fall inside segments.
        const size_t n = std::min<size_t>(16384 + (pieces % 7) * 100, content.size() - pos);
        chain.top->seekAndWrite(static_cast<int64_t>(pos), content.data(), static_cast<int32_t>(pos),
                                static_cast<int32_t>(n));
        pos += n;
        chain.maxNodeSlots = std::max(chain.maxNodeSlots, chain.builder->getIndexedBuffer()->getSlotCount());
    }
    // 16 MiB divided by 64 KiB gives 256 nodes.
    const int32_t keptNodes = static_cast<int32_t>(chain.params.getHashCount(chain.kept));
    EXPECT_EQ(keptNodes, 256);
    EXPECT_EQ(chain.builder->getIndexedBuffer()->getInUseCount(), keptNodes);
    // Growth overshoots by up to 40 %.
    EXPECT_LE(chain.maxNodeSlots, (keptNodes + 2 * chain.params.getTreeDepth()) * 14 / 10 + 2);
    // Writes in order leave at most the segment at the seam between two pieces incomplete, so a
    // handful of slots is enough whatever the file size.
    EXPECT_LE(chain.top->getIndexedBuffer().getSlotCount(), 4);
    const auto expected = thextest::nodesSpanning(content, 65536);
    for (int64_t j : {0, 100, 255}) EXPECT_EQ(chain.read(chain.kept, j), expected[j]) << j;
}

TEST(ThexChainTest, RootsAgreeAroundEveryBoundary) {
    testsupport::TempDir dir;
    std::vector<size_t> sizes = {0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 5000};
    // For each leaf count the file is one byte short, exact and one byte over. With 64 leaves that
    // is 65535, 65536 and 65537 bytes, where the last one needs a 65th leaf.
    for (size_t leaves : {4, 16, 63, 64, 65, 128, 256}) {
        for (size_t s : {leaves * 1024 - 1, leaves * 1024, leaves * 1024 + 1}) sizes.push_back(s);
    }
    std::mt19937 rng(8);
    for (int i = 0; i < 6; ++i) sizes.push_back(rng() % 400000);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes content = thextest::randomBytes(size, static_cast<uint32_t>(size) + 1);
        Chain chain(content, 0);
        chain.writeShuffled(content, static_cast<uint32_t>(size), 5000);
        const Bytes root = chain.read(0, 0);
        EXPECT_EQ(root, oneShotRoot(content));
        EXPECT_EQ(thextest::hex(root), thextest::rhashTth(dir, content));
        // The kept 64 KiB level pairs with the standard tree's level that
        // spans 64 KiB, level 0 for exactly 64 leaves.
        const HashTreeParameters standard(static_cast<int64_t>(size), 1024, 24,
                                          chain.params.getTreeDepth() -
                                              ((chain.params.getSegmentCount() &
                                                (chain.params.getSegmentCount() - 1)) == 0 ? 1 : 0));
        // The standard tree has one level less when the leaf count is a power of two, which n & (n
        // - 1) == 0 detects: 64 & 63 is 0, but 65 & 64 is 64.
        const int32_t calcLevel = chain.params.getLevelForSegmentSize(65536);
        // Small files have no level whose nodes span exactly 64 KiB, and then there is nothing to
        // pair.
        if (chain.params.getSegmentSize(calcLevel) == 65536) {
            const int32_t recLevel = chain.params.getPairedLevel(calcLevel, standard);
            EXPECT_EQ(standard.getSegmentSize(recLevel), 65536);
            if (chain.params.getSegmentCount() == 64) {
                EXPECT_EQ(recLevel, 0);
            }
        }
    }
}

}  // namespace
