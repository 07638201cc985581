/*
 * Checks how HashAligningRaf turns writes of arbitrary position and length into whole segments for
 * the link below it, and what happens when that link is a DigestRaf feeding a HashTreeBuilder. The
 * first tests use a recording link and compare the positions and lengths that came through. The
 * later ones digest a file's content and then pass a serialised hash tree through aligner, digest
 * and builder together. In both of those the storage underneath must stay unwritten.
 */
#include "thex/HashAligningRaf.h"

#include "thex/DigestRaf.h"
#include "thex/HashTreeBuilder.h"
#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"

#include "ThexTestSupport.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using thex::HashAligningRaf;
using thex::HashTreeParameters;
using thex::ThexConstants;
using Bytes = std::vector<uint8_t>;

namespace {

// An aligning file over a recording link, for a 5000-byte file of 1024-byte
// segments.
struct Aligning {
    // The offset is added to the file size given to the tree parameters, so the data runs from
    // posOffset to fileSize + posOffset. With 5000 and 777 the length is 5777.
    explicit Aligning(int64_t fileSize = 5000, int64_t posOffset = 0)
        : link(std::make_shared<thextest::RecordingRaf>()),
          raf(std::make_shared<HashAligningRaf>(link, HashTreeParameters(fileSize + posOffset, 1024, 24),
                                                std::make_shared<thex::HashTracker>(), posOffset, 1024, 2,
                                                ThexConstants::MODE_READ_WRITE)) {}
    void write(int64_t pos, const Bytes& data, size_t from, size_t n) {
        // The position in the file and the offset into data are separate, although they are equal
        // in most calls here.
        raf->seekAndWrite(pos, data.data(), static_cast<int32_t>(from), static_cast<int32_t>(n));
    }
    // (position, length) of each write that reached the link.
    std::vector<std::pair<int64_t, size_t>> down() {
        std::vector<std::pair<int64_t, size_t>> out;
        for (const auto& w : link->writes()) out.emplace_back(w.pos, w.bytes.size());
        return out;
    }
    // Declared before raf because members are initialised in declaration order and raf's
    // initialiser passes this link on.
    std::shared_ptr<thextest::RecordingRaf> link;
    std::shared_ptr<HashAligningRaf> raf;
};

using Down = std::vector<std::pair<int64_t, size_t>>;

TEST(HashAligningRafTest, HandsDownOnlyWholeAlignedSegments) {
    const Bytes data = thextest::randomBytes(5000, 1);
    {
        Aligning a;
        a.write(1024, data, 1024, 1024);
        EXPECT_EQ(a.down(), (Down{{1024, 1024}}));
    }
    // Both arrival orders must give the same result: 300 bytes at 2048 and 724 at 2348 meet
    // exactly and fill the segment up to 3072.
    for (bool leftFirst : {true, false}) {
        Aligning a;
        if (leftFirst) a.write(2048, data, 2048, 300);
        a.write(2348, data, 2348, 724);
        if (!leftFirst) {
            EXPECT_TRUE(a.down().empty());
            a.write(2048, data, 2048, 300);
        }
        EXPECT_EQ(a.down(), (Down{{2048, 1024}}));
        EXPECT_EQ(a.link->writes()[0].bytes, Bytes(data.begin() + 2048, data.begin() + 3072));
        // Once complete and handed down, the segment no longer occupies a buffer.
        EXPECT_EQ(a.raf->getIndexedBuffer().getInUseCount(), 0);
    }
    {
        // Inside one segment: buffered only.
        Aligning a;
        a.write(100, data, 100, 500);
        EXPECT_TRUE(a.down().empty());
        EXPECT_EQ(a.raf->getIndexedBuffer().getInUseCount(), 1);
    }
    {
        // Head and tail buffered, the middle in one call.
        Aligning a;
        // Covers 1000 to 4000. The 24 bytes up to 1024 and the 928 from 3072 are held back, while
        // the two whole segments between them pass at once.
        a.write(1000, data, 1000, 3000);
        EXPECT_EQ(a.down(), (Down{{1024, 2048}}));
        a.write(0, data, 0, 1000);
        a.write(4000, data, 4000, 96);
        // Segments go down as they become complete, not in file order.
        EXPECT_EQ(a.down(), (Down{{1024, 2048}, {0, 1024}, {3072, 1024}}));
    }
    {
        // From a boundary to the data end: the short final segment goes
        // down directly.
        Aligning a;
        // 3072 + 1928 = 5000, that is one full segment and a last one of 904 bytes, joined in a
        // single write.
        a.write(3072, data, 3072, 1928);
        EXPECT_EQ(a.down(), (Down{{3072, 1928}}));
    }
    {
        // Starting inside the final segment: buffered until complete, then
        // handed down at its own short length.
        Aligning a;
        a.write(4500, data, 4500, 500);
        EXPECT_TRUE(a.down().empty());
        a.write(4096, data, 4096, 404);
        EXPECT_EQ(a.down(), (Down{{4096, 904}}));
    }
    {
        // With a position offset the link sees relative positions.
        Aligning a(5000, 777);
        // 1801 - 777 = 1024, a boundary only after the offset is taken away, so alignment is
        // judged on relative positions.
        a.write(777 + 1024, data, 0, 1024);
        EXPECT_EQ(a.down(), (Down{{1024, 1024}}));
        EXPECT_EQ(a.raf->length(), 5777);
    }
}

TEST(HashAligningRafTest, WritesOutsideTheDataAreRefused) {
    const Bytes data(2048, 1);
    Aligning a;
    // 4500 + 1000 passes the end at 5000, and the write is refused whole, not cut short.
    EXPECT_THROW(a.write(4500, data, 0, 1000), platform::IOException);
    EXPECT_THROW(a.write(-1, data, 0, 10), platform::IOException);
    Aligning offset(5000, 100);
    // Position 50 is valid as a number but lies before the data, which starts at 100.
    EXPECT_THROW(offset.write(50, data, 0, 10), platform::IOException);
    EXPECT_TRUE(a.down().empty());
}

TEST(HashAligningRafTest, DigestRafDigestsAndNeverWritesItsLink) {
    const Bytes content = thextest::randomBytes(5000, 2);
    const HashTreeParameters params(5000, 1024, 24);
    auto builder = std::make_shared<thex::HashTreeBuilder>(params, nullptr,
                                                           std::make_unique<thex::TigerMessageDigest>(), std::nullopt,
                                                           ThexConstants::MODE_READ_WRITE);
    builder->setAnnihilationLevels(1, params.getTreeDepth() - 1);
    auto storage = std::make_shared<thextest::RecordingRaf>();
    auto digest = std::make_shared<thex::DigestRaf>(storage, builder, 1024);
    digest->seekAndWrite(0, content.data(), 0, 5000);
    EXPECT_TRUE(storage->writes().empty());
    Bytes root(24);
    // Index 0 is the root, compared next with one computed separately by the test support code.
    ASSERT_TRUE(builder->read(0, 0, root.data(), 0));
    EXPECT_EQ(root, thextest::root(content));
    Bytes buf(10);
    try {
        digest->seekAndRead(0, buf.data(), 0, 10);
        ADD_FAILURE() << "no failure";
    } catch (const platform::UnsupportedOperationException& e) {
        EXPECT_EQ(e.getMessage(), "Only seekAndReadFully is supported by this implementation");
    }
    try {
        // Having digested these bytes does not make them readable: the content was not stored, so
        // the read must fail and not return an untouched buffer.
        digest->seekAndReadFully(0, buf.data(), 0, 10);
        ADD_FAILURE() << "no failure";
    } catch (const platform::EOFException& e) {
        EXPECT_EQ(e.getMessage(), "Could not read unhashed data");
    }
    EXPECT_THROW(thex::DigestRaf(storage, builder, 0), platform::IllegalArgumentException);
}

TEST(HashAligningRafTest, ReceivedNodesThroughTheChain) {
    // A received tree: segments are 24-byte nodes at positions past the
    // document's header.
    const Bytes content = thextest::randomBytes(5000, 3);
    std::vector<std::vector<Bytes>> levels{thextest::leaves(content)};
    while (levels.front().size() > 1) levels.insert(levels.begin(), thextest::levelAbove(levels.front()));
    Bytes serialised;
    // Levels were inserted at the front, so the nodes run from the root down to the leaves. Five
    // segments give levels of 1, 2, 3 and 5 nodes, 11 in all, or 264 bytes.
    for (const auto& level : levels) {
        for (const auto& node : level) serialised.insert(serialised.end(), node.begin(), node.end());
    }
    const HashTreeParameters params(5000, 1024, 24);
    auto builder = std::make_shared<thex::HashTreeBuilder>(params, nullptr,
                                                           std::make_unique<thex::TigerMessageDigest>(),
                                                           levels.front().front(), ThexConstants::MODE_READ_ONLY);
    builder->setDiscardReadHashes(false);
    auto storage = std::make_shared<thextest::RecordingRaf>();
    // The segment size is 24 here, so each segment handed down is one whole node.
    auto digest = std::make_shared<thex::DigestRaf>(storage, builder, 24);
    const int64_t hashOffset = 300;
    auto aligning = std::make_shared<HashAligningRaf>(digest, params, builder->getTracker(), hashOffset, 24, 2,
                                                      ThexConstants::MODE_READ_ONLY);
    // 48 aligned bytes give two stored nodes; the rest arrives in odd pieces.
    aligning->seekAndWrite(hashOffset + 24, serialised.data(), 24, 48);
    EXPECT_TRUE(builder->getTracker()->isWritten(1));
    EXPECT_TRUE(builder->getTracker()->isWritten(2));
    aligning->seekAndWrite(hashOffset, serialised.data(), 0, 24);
    for (size_t pos = 72; pos < serialised.size();) {
        // 17 does not divide 24, so most pieces end inside a node and the aligner has to join
        // them.
        const size_t n = std::min<size_t>(17, serialised.size() - pos);
        aligning->seekAndWrite(hashOffset + static_cast<int64_t>(pos), serialised.data(), static_cast<int32_t>(pos),
                               static_cast<int32_t>(n));
        pos += n;
    }
    // Starts at 1 because the root was given to the builder as the trusted value and the other
    // nodes are checked against it.
    for (int64_t h = 1; h < params.getHashCount(); ++h) EXPECT_TRUE(builder->getTracker()->isVerified(h)) << h;
    EXPECT_TRUE(storage->writes().empty());
}

}  // namespace
