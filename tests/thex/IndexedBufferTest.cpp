/*
 * Exercises the keyed slot pools that hold tree nodes and content segments in memory. A caller
 * asks a pool for a key and gets a shared handle to one slot; the handle carries the reads, writes
 * and the release, while the pool keeps the key lookup, the in-use count and the growth. The tests
 * drive both sides and compare their views. A factory defined here supplies handles that count
 * flushes, so slot behaviour can be watched without a real file behind it.
 */
#include "thex/HashIndexedBuffer.h"
#include "thex/SegmentIndexedBuffer.h"
#include "thex/ThexConstants.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

class PlainIndex : public thex::BufferIndex {
public:
    using BufferIndex::BufferIndex;
    void flush() override { ++flushes; }
    int flushes = 0;
};

class PlainFactory : public thex::BufferIndexFactory {
public:
    std::shared_ptr<thex::BufferIndex> createBufferIndex(thex::IndexedBuffer& buf, int32_t index,
                                                         int32_t offset) override {
        return std::make_shared<PlainIndex>(buf, index, offset);
    }
};

// The node pool of a 5000-byte tree: 11 nodes of 24 bytes, depth 4.
std::unique_ptr<thex::HashIndexedBuffer> nodePool() {
    // The last three arguments are the full size of 264 bytes, the block size of 24 and the
    // starting size of 168 bytes, which gives 168 / 24 = 7 slots before any growth.
    return std::make_unique<thex::HashIndexedBuffer>(thex::ThexConstants::MODE_READ_WRITE,
                                                     std::make_shared<PlainFactory>(), 11 * 24, 24, 24 * (4 + 3));
}

TEST(IndexedBufferTest, GrowsBy40PercentWhenEverySlotIsInUse) {
    auto pool = nodePool();
    EXPECT_EQ(pool->getByteSize(), 168);
    EXPECT_EQ(pool->getSlotCount(), 7);
    std::set<int32_t> slots;
    // Collecting the slot numbers in a set proves that seven keys got seven different slots, since
    // a slot handed out twice would leave fewer entries.
    for (int64_t key = 0; key < 7; ++key) slots.insert(pool->getIndex(key)->getIndex());
    EXPECT_EQ(slots.size(), 7u);
    EXPECT_EQ(pool->getSlotCount(), 7);
    // max(2 blocks, 0.4 * 168 = 67) rounded up to whole blocks: 72.
    auto eighth = pool->getIndex(7);
    ASSERT_TRUE(eighth);
    EXPECT_EQ(pool->getByteSize(), 240);
    EXPECT_EQ(pool->getSlotCount(), 10);
    // Growth keeps the slots in use where they are: the new key lands on number 7, the first one
    // past the old end.
    EXPECT_EQ(eighth->getIndex(), 7);
    EXPECT_EQ(pool->getInUseCount(), 8);
}

TEST(IndexedBufferTest, SlotsByKey) {
    auto pool = nodePool();
    auto slot = pool->getIndex(5);
    const std::vector<uint8_t> digest(24, 0xab);
    slot->write(digest.data(), 0, 24);
    EXPECT_TRUE(slot->isFull());
    EXPECT_EQ(slot->getLength(), 24);
    // Asking again gives the same slot and allocates nothing.
    EXPECT_EQ(pool->getIndex(5), slot);
    EXPECT_EQ(pool->findIndex(5), slot);
    EXPECT_EQ(pool->getInUseCount(), 1);
    std::vector<uint8_t> back(24);
    slot->read(back.data(), 0, 24);
    EXPECT_EQ(back, digest);

    slot->free();
    EXPECT_FALSE(slot->isInUse());
    EXPECT_FALSE(pool->findIndex(5));
    EXPECT_EQ(pool->getInUseCount(), 0);
    // The slot handed out next reads as unwritten.
    auto again = pool->getIndex(9);
    EXPECT_FALSE(again->isFull());
    EXPECT_EQ(again->getLength(), 0);
    slot->free();  // a free slot: nothing happens
    EXPECT_EQ(pool->getInUseCount(), 1);
}

TEST(IndexedBufferTest, ChurnReusesSlotsAndNeverGrows) {
    auto pool = nodePool();
    std::mt19937 rng(7);
    std::vector<std::shared_ptr<thex::BufferIndex>> held;
    for (int round = 0; round < 20000; ++round) {
        if (held.size() < 7 && (held.empty() || rng() % 2 == 0)) {
            // At most seven handles are held, so the pool never needs an eighth slot. Should a key
            // repeat one still held, the same slot comes back, which only lowers the number in
            // use.
            auto slot = pool->getIndex(static_cast<int64_t>(rng() % 1000000) + 1000 * static_cast<int64_t>(round));
            ASSERT_TRUE(slot);
            held.push_back(slot);
        } else {
            const size_t i = rng() % held.size();
            held[i]->free();
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    EXPECT_EQ(pool->getSlotCount(), 7);
}

TEST(IndexedBufferTest, MisuseIsRefused) {
    try {
        // A starting size of 24 bytes is a single slot, and the constructor itself already throws.
        thex::HashIndexedBuffer one(thex::ThexConstants::MODE_READ_WRITE, std::make_shared<PlainFactory>(), 240, 24,
                                    24);
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "Empty free indexes after resize!");
    }
    auto pool = nodePool();
    try {
        pool->resize(100);
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "Resize can only grow the buffer");
    }
    auto slot = pool->getIndex(1);
    const std::vector<uint8_t> bytes(30);
    // The source holds 30 bytes, so the refusal can only come from the 24-byte slot: 25 bytes do
    // not fit, nor do 5 bytes from offset 20.
    EXPECT_THROW(slot->write(bytes.data(), 0, 25), platform::IndexOutOfBoundsException);
    EXPECT_THROW(slot->write(20, bytes.data(), 0, 5), platform::IndexOutOfBoundsException);
    pool->close();
    // After the close a lookup answers with null, while a handle obtained earlier throws when it
    // is used.
    EXPECT_FALSE(pool->getIndex(1));
    EXPECT_FALSE(pool->findIndex(1));
    EXPECT_THROW(slot->isFull(), platform::IllegalStateException);
}

TEST(IndexedBufferTest, TheFinalSegmentSlotIsShort) {
    thex::SegmentIndexedBuffer pool(thex::ThexConstants::MODE_READ_WRITE, std::make_shared<PlainFactory>(), 5000,
                                    1024, 2048);
    EXPECT_EQ(pool.getIndexType(), "segment");
    // The key is the segment's byte offset. The last segment starts at 4096 and has 5000 - 4096 =
    // 904 bytes, so it counts as full at 904.
    EXPECT_EQ(pool.getIndex(4096)->getSize(), 904);
    EXPECT_EQ(pool.getIndex(3072)->getSize(), 1024);
    auto last = pool.findIndex(4096);
    const std::vector<uint8_t> tail(904, 1);
    last->write(tail.data(), 0, 904);
    EXPECT_TRUE(last->isFull());
    // A pool that never purges never flushes a slot.
    for (int64_t key = 0; key < 64; ++key) pool.getIndex(key * 1024 + 100000);
    EXPECT_EQ(static_cast<PlainIndex&>(*last).flushes, 0);
}

}  // namespace
