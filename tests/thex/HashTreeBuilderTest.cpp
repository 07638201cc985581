/*
 * Runs a HashTreeBuilder in both modes and compares its nodes with hashes from thextest. In
 * read-write mode writeLeaf feeds content, and the builder combines nodes upward and drops the
 * levels in a set range. In read-only mode addNode feeds finished hashes, which the builder checks
 * against their parents up to an expected root. The 5000-byte tree used in many tests has node 0
 * at level 0, nodes 1-2 at level 1, 3-5 at level 2 and the leaves 6-10 at level 3.
 */
#include "thex/HashTreeBuilder.h"

#include "thex/DigestRaf.h"
#include "thex/HashAligningRaf.h"
#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"

#include "ThexTestSupport.h"

#include "platform/Exception.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using thex::HashTreeBuilder;
using thex::HashTreeParameters;
using thex::ThexConstants;
using Bytes = std::vector<uint8_t>;

namespace {

// Keeps outcomes as text in order of arrival, so one comparison covers the verdict, the byte range
// and the sequence. Tests clear results between steps to see only what the next write caused.
class RecordingCallback : public thex::HashCompareCallback {
public:
    void hashCompareSuccess(const util::Range& range) override { results.push_back("ok " + range.toString()); }
    void hashCompareFailure(const util::Range& range) override { results.push_back("bad " + range.toString()); }
    std::vector<std::string> results;
};

// A builder that calculates its tree from content: it has no expected root, and the levels below
// keptLevel are combined and then dropped.
std::shared_ptr<HashTreeBuilder> calculated(int64_t fileSize, int32_t keptLevel) {
    const HashTreeParameters params(fileSize, 1024, 24);
    auto builder = std::make_shared<HashTreeBuilder>(params, nullptr, std::make_unique<thex::TigerMessageDigest>(),
                                                     std::nullopt, ThexConstants::MODE_READ_WRITE);
    // For 5000 bytes the depth is 4, so keptLevel 1 gives the range 2 to 3, and keptLevel 0 gives
    // 1 to 3, which carries the hashes up to the root.
    builder->setAnnihilationLevels(keptLevel + 1, params.getTreeDepth() - 1);
    return builder;
}

// Positions here are content offsets, unlike those in addNode. The third argument of write is the
// offset into the source array; it equals pos because the whole content is passed.
void writeLeaf(HashTreeBuilder& b, const Bytes& content, int64_t leaf) {
    const int64_t pos = leaf * 1024;
    // Cuts the final leaf to what is left: for 5000 bytes, leaf 4 starts at 4096 and has 904
    // bytes.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(1024, static_cast<int64_t>(content.size()) - pos));
    b.write(pos, content.data(), static_cast<int32_t>(pos), n);
}

std::set<int64_t> poolKeys(HashTreeBuilder& b) {
    std::set<int64_t> keys;
    // Goes two past the last node index, so a slot filed outside the tree would show up in the set
    // as well.
    for (int64_t h = 0; h < b.getParams().getHashCount() + 2; ++h) {
        if (b.getIndexedBuffer()->findIndex(h)) keys.insert(h);
    }
    return keys;
}

// Looks into the buffer directly instead of through the builder's read. The node must have a slot,
// since the result of findIndex is dereferenced unchecked.
Bytes slotBytes(HashTreeBuilder& b, int64_t h) {
    Bytes out(24);
    b.getIndexedBuffer()->findIndex(h)->read(out.data(), 0, 24);
    return out;
}

TEST(HashTreeBuilderTest, CalculatedTreeOfFiveLeaves) {
    const Bytes content = thextest::randomBytes(5000, 11);
    auto b = calculated(5000, 1);
    EXPECT_EQ(b->getMinAnnihilationLevel(), 2);
    EXPECT_EQ(b->getMaxAnnihilationLevel(), 3);
    writeLeaf(*b, content, 0);
    writeLeaf(*b, content, 1);
    // Leaves 6 and 7 gave node 3 and were dropped.
    EXPECT_EQ(poolKeys(*b), (std::set<int64_t>{1, 3}));
    EXPECT_TRUE(b->getTracker()->isDiscarded(6));
    writeLeaf(*b, content, 2);
    writeLeaf(*b, content, 3);
    // Node 2 covers bytes 4096-4999, which is leaf 4 alone, so the first four leaves cannot
    // complete it.
    EXPECT_FALSE(b->getTracker()->isWritten(2));
    writeLeaf(*b, content, 4);
    // The lone leaf 10 was carried into node 5 and node 5 into node 2.
    EXPECT_EQ(poolKeys(*b), (std::set<int64_t>{1, 2}));
    const auto level1 = thextest::nodesSpanning(content, 4096);
    ASSERT_EQ(level1.size(), 2u);
    EXPECT_EQ(slotBytes(*b, 1), level1[0]);
    EXPECT_EQ(slotBytes(*b, 2), level1[1]);
    // A node without a sibling moves up unchanged. Node 2 is therefore the plain leaf hash of the
    // last 904 bytes, not a hash over that hash.
    EXPECT_EQ(slotBytes(*b, 2), thextest::leaf(std::span(content).subspan(4096)));
}

// The sizes cover a one-byte leaf, one full leaf, an odd count (5), a power of two (8), and 67
// leaves with a last one of 7 bytes. Shuffling can bring the short last leaf in early, so carrying
// a lone node up must not depend on its being written last.
TEST(HashTreeBuilderTest, LeavesInAnyOrderGiveTheRoot) {
    for (int64_t size : {int64_t{1}, int64_t{1024}, int64_t{5000}, int64_t{8192}, int64_t{66 * 1024 + 7}}) {
        const Bytes content = thextest::randomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
        auto b = calculated(size, 0);
        std::vector<int64_t> leaves;
        for (int64_t i = 0; i < b->getParams().getSegmentCount(); ++i) leaves.push_back(i);
        // The size seeds both the content and the order, so a failing size can be run again with
        // the same input.
        std::mt19937 rng(static_cast<uint32_t>(size));
        std::shuffle(leaves.begin(), leaves.end(), rng);
        for (int64_t leaf : leaves) writeLeaf(*b, content, leaf);
        // The root of a calculated tree is marked written, so it can be read.
        Bytes root(24);
        ASSERT_TRUE(b->read(0, 0, root.data(), 0)) << size;
        EXPECT_EQ(root, thextest::root(content)) << size;
    }
}

// No leaf is written, so finish() has to supply the single one. Leaves are hashed behind a zero
// byte, which makes the hash of an empty leaf the hash of that byte alone.
TEST(HashTreeBuilderTest, EmptyContentFinishesWithTheEmptyLeaf) {
    auto b = calculated(0, 0);
    b->finish();
    Bytes root(24);
    ASSERT_TRUE(b->read(0, 0, root.data(), 0));
    EXPECT_EQ(root, thextest::tiger(Bytes{0}));
}

TEST(HashTreeBuilderTest, LeavesOutsideTheFileAreRefused) {
    const Bytes content(3000, 7);
    auto b = calculated(5000, 1);
    // The three positions fail for different reasons: 512 is not on a segment boundary, 5120 lies
    // behind the last leaf at 4096, and -1024 is negative.
    EXPECT_THROW(b->write(512, content.data(), 0, 1024), platform::IllegalArgumentException);
    EXPECT_THROW(b->write(5120, content.data(), 0, 1024), platform::IllegalArgumentException);
    EXPECT_THROW(b->write(-1024, content.data(), 0, 1024), platform::IllegalArgumentException);
    // A short leaf is only the final one, and exactly as long as it.
    EXPECT_THROW(b->write(1024, content.data(), 0, 1000), platform::IllegalArgumentException);
    // The final leaf has 5000 - 4096 = 904 bytes, so 900 is refused here and 904 is accepted
    // below.
    EXPECT_THROW(b->write(4096, content.data(), 0, 900), platform::IllegalArgumentException);
    EXPECT_THROW(b->write(0, content.data(), 0, 1025), platform::IllegalArgumentException);
    EXPECT_NO_THROW(b->write(4096, content.data(), 0, 904));
}

TEST(HashTreeBuilderTest, ReadingADroppedNodeRereadsExactlyItsContent) {
    // Nodes spanning 4096 bytes: for 5000 bytes the last one covers 4096-4999;
    // for 12288 bytes, a multiple of the span, 8192-12287.
    for (int64_t size : {int64_t{5000}, int64_t{12288}}) {
        const Bytes content = thextest::randomBytes(static_cast<size_t>(size), 3);
        // 4096 bytes is level 1 in the 5000-byte tree (2 nodes) and level 2 in the 12288-byte tree
        // (3 nodes), so the level has to be looked up for each size.
        const int32_t kept = HashTreeParameters(size, 1024, 24).getLevelForSegmentSize(4096);
        auto b = calculated(size, kept);
        auto data = std::make_shared<thextest::RecordingRaf>(content);
        // The DigestRaf joins the recorded content and the builder. Handing it to setDataRaf gives
        // the builder a way back to the content once a node is gone.
        auto digest = std::make_shared<thex::DigestRaf>(data, b, 1024);
        b->setDataRaf(digest);
        for (int64_t leaf = 0; leaf < b->getParams().getSegmentCount(); ++leaf) writeLeaf(*b, content, leaf);
        const auto expected = thextest::nodesSpanning(content, 4096);
        ASSERT_EQ(static_cast<int64_t>(expected.size()), b->getParams().getHashCount(kept));
        for (size_t j = 0; j < expected.size(); ++j) {
            Bytes node(24);
            ASSERT_TRUE(b->read(kept, static_cast<int64_t>(j), node.data(), 0));
            EXPECT_EQ(node, expected[j]) << size << " node " << j;
        }
        // The first pass was served from memory. Any content read here would mean that a kept node
        // had been lost too early.
        EXPECT_TRUE(data->takeReads().empty());
        // Each was dropped when read: reading again recomputes from content.
        for (size_t j = 0; j < expected.size(); ++j) {
            Bytes node(24);
            ASSERT_TRUE(b->read(kept, static_cast<int64_t>(j), node.data(), 0)) << size;
            EXPECT_EQ(node, expected[j]) << size << " node " << j;
            int64_t covered = 0;
            // Reads may come in pieces of any length, but each must start where the previous one
            // ended. Taking them must also empty the record, or the next node would see this
            // node's reads.
            for (const auto& [pos, len] : data->takeReads()) {
                EXPECT_EQ(pos, static_cast<int64_t>(j) * 4096 + covered);
                covered += static_cast<int64_t>(len);
            }
            // For 5000 bytes, node 0 needs 4096 bytes and node 1 only 904; for 12288 bytes each of
            // the three needs 4096.
            EXPECT_EQ(covered, std::min<int64_t>(4096, size - static_cast<int64_t>(j) * 4096)) << size << " " << j;
        }
    }
}

TEST(HashTreeBuilderTest, UnwriteClearsExactlyTheSubtree) {
    const Bytes content = thextest::randomBytes(5000, 5);
    auto b = calculated(5000, 0);
    b->setAnnihilationLevels(1, 0);  // combine every level, drop nothing
    for (int64_t leaf = 0; leaf < 5; ++leaf) writeLeaf(*b, content, leaf);
    b->finish();
    for (int64_t h = 0; h <= 10; ++h) ASSERT_TRUE(b->getTracker()->isWritten(h)) << h;
    // Below node 1 lie nodes 3 and 4 and the leaves 6-9. Clearing goes downward only, so the root
    // above stays written.
    b->unwrite(1, 0);
    for (int64_t h : {1, 3, 4, 6, 7, 8, 9}) EXPECT_FALSE(b->getTracker()->isWritten(h)) << h;
    for (int64_t h : {0, 2, 5, 10}) EXPECT_TRUE(b->getTracker()->isWritten(h)) << h;
    // The subtree of node 2 is nodes 5 and 10; node (2, 3) does not exist and
    // must not be taken for leaf 6.
    for (int64_t leaf = 0; leaf < 5; ++leaf) writeLeaf(*b, content, leaf);
    // A node index is the level's offset plus the level index, so (2, 3) would give 3 + 3 = 6, the
    // index of the first leaf. Clearing must stop at the real end of each level.
    b->unwrite(1, 1);
    for (int64_t h : {2, 5, 10}) EXPECT_FALSE(b->getTracker()->isWritten(h)) << h;
    for (int64_t h : {0, 1, 3, 4, 6, 7, 8, 9}) EXPECT_TRUE(b->getTracker()->isWritten(h)) << h;
}

// A received tree of a 5000-byte file: 11 nodes, in the serialised order.
struct Received {
    Bytes content = thextest::randomBytes(5000, 9);
    std::vector<Bytes> nodes;
    Received() {
        // Works from the leaves up, 5, 3, 2 and 1 nodes, and puts each new level in front, so that
        // nodes[h] ends up as node h.
        std::vector<std::vector<Bytes>> levels{thextest::leaves(content)};
        while (levels.front().size() > 1) levels.insert(levels.begin(), thextest::levelAbove(levels.front()));
        // The calculated geometry has 4 levels: 1, 2, 3, 5 nodes.
        for (const auto& level : levels) nodes.insert(nodes.end(), level.begin(), level.end());
        EXPECT_EQ(nodes.size(), 11u);
    }
};

// A builder that checks a received tree: it is given the expected root and reports each comparison
// to cb.
std::shared_ptr<HashTreeBuilder> received(const Bytes& root, std::shared_ptr<RecordingCallback> cb) {
    const HashTreeParameters params(5000, 1024, 24);
    auto b = std::make_shared<HashTreeBuilder>(params, nullptr, std::make_unique<thex::TigerMessageDigest>(), root,
                                               ThexConstants::MODE_READ_ONLY);
    b->setCompareCallback(cb);
    // By default a read drops the node, as the rereading test above shows; here nodes stay in
    // place after a read.
    b->setDiscardReadHashes(false);
    return b;
}

// In read-only mode a write position is a byte offset in the serialised tree, so node h starts at
// h * 24 and is written whole.
void addNode(HashTreeBuilder& b, const Bytes& node, int64_t h) { b.write(h * 24, node.data(), 0, 24); }

TEST(HashTreeBuilderTest, ReceivedRootIsComparedWithTheExpectedOne) {
    Received tree;
    auto cb = std::make_shared<RecordingCallback>();
    Bytes wrong = tree.nodes[0];
    // One flipped bit in the expected root is enough: the correct node 0 is then reported as bad
    // and is not marked written.
    wrong[3] ^= 1;
    auto b = received(wrong, cb);
    addNode(*b, tree.nodes[0], 0);
    EXPECT_EQ(cb->results, (std::vector<std::string>{"bad 0-23"}));
    EXPECT_FALSE(b->getTracker()->isWritten(0));

    auto good = std::make_shared<RecordingCallback>();
    auto b2 = received(tree.nodes[0], good);
    addNode(*b2, tree.nodes[0], 0);
    EXPECT_EQ(good->results, (std::vector<std::string>{"ok 0-23"}));
    EXPECT_TRUE(b2->getTracker()->isWritten(0));
}

TEST(HashTreeBuilderTest, ReceivedPairsAreVerifiedWhicheverArrivesLast) {
    Received tree;
    auto cb = std::make_shared<RecordingCallback>();
    auto b = received(tree.nodes[0], cb);
    // Children 1 and 2 before... the root is present from the start: the
    // pair is checked when the second child arrives.
    addNode(*b, tree.nodes[1], 1);
    addNode(*b, tree.nodes[2], 2);
    EXPECT_EQ(cb->results, (std::vector<std::string>{"ok 24-47", "ok 48-71"}));
    cb->results.clear();
    // Leaves 6 and 7 before their parent 3: checked when 3 arrives.
    addNode(*b, tree.nodes[6], 6);
    addNode(*b, tree.nodes[7], 7);
    // Without node 3 there is nothing to compare the pair with, so both are held and no result is
    // reported yet.
    EXPECT_TRUE(cb->results.empty());
    addNode(*b, tree.nodes[3], 3);
    EXPECT_EQ(cb->results, (std::vector<std::string>{"ok 144-167", "ok 168-191"}));
    cb->results.clear();
    // A corrupted leaf fails with its sibling.
    Bytes bad = tree.nodes[9];
    bad[0] ^= 0x80;
    addNode(*b, tree.nodes[4], 4);
    addNode(*b, tree.nodes[8], 8);
    addNode(*b, bad, 9);
    // Node 4 completes the pair 3 and 4 under node 1, and node 9 completes 8 and 9 under node 4. A
    // parent hash covers both children and cannot tell which one is wrong, so the intact node 8 is
    // reported as bad too.
    EXPECT_EQ(cb->results, (std::vector<std::string>{"ok 72-95", "ok 96-119", "bad 192-215", "bad 216-239"}));
    EXPECT_TRUE(b->getTracker()->isVerified(6));
    EXPECT_FALSE(b->getTracker()->isVerified(8));
    // A verified node is readable.
    Bytes node(24);
    ASSERT_TRUE(b->read(3, 0, node.data(), 0));
    EXPECT_EQ(node, tree.nodes[6]);
}

TEST(HashTreeBuilderTest, CloseReleasesAReaderAndRootFirstIsRequired) {
    Received tree;
    auto b = received(tree.nodes[0], std::make_shared<RecordingCallback>());
    // Starts at -1 so that a reader that never finished differs from one whose read returned
    // false.
    std::atomic<int> outcome{-1};
    auto reader = platform::Thread::create(
        [&] {
            Bytes node(24);
            // Level 2, index 1 is node 3 + 1 = 4, which nobody writes, so the read has to wait.
            outcome = b->read(2, 1, node.data(), 0) ? 1 : 0;
        },
        "tree-reader");
    reader->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the reader is registered for node 4, so that close() meets a waiting reader and
    // not one that has yet to start.
    while (!b->getTracker()->getWriteNotifyIndexes().contains(4) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    b->close();
    ASSERT_TRUE(reader->join(10000));
    EXPECT_EQ(outcome, 0);

    const HashTreeParameters params(5000, 1024, 24);
    // A read-only builder can be created without a root; the failure comes with the first node
    // written to it.
    HashTreeBuilder noRoot(params, nullptr, std::make_unique<thex::TigerMessageDigest>(), std::nullopt,
                           ThexConstants::MODE_READ_ONLY);
    try {
        addNode(noRoot, tree.nodes[0], 0);
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "Root hash must exist before any hashes can be added to the tree");
    }
    // The parameters alone would be accepted; it is the builder that refuses segments of 16 bytes,
    // shorter than the 24-byte digest.
    EXPECT_THROW(HashTreeBuilder(HashTreeParameters(5000, 16, 24), nullptr,
                                 std::make_unique<thex::TigerMessageDigest>(), std::nullopt,
                                 ThexConstants::MODE_READ_WRITE),
                 platform::IllegalArgumentException);
}

}  // namespace
