#pragma once
// The engine behind one tree file. It keeps the nodes of a Tiger tree in a
// node pool, records each node's state in a tracker, and works in one of two
// modes:
// - read/write, the calculated tree: it receives the leaf digest of every
//   complete content segment, combines siblings into their parent up to the
//   kept level and drops every node below it once the parent exists; the lone
//   nodes of the right edge are carried up once the content is complete. A
//   kept node that was read and dropped is computed again on demand by
//   re-reading its content through the data chain.
// - read-only, the received tree: the nodes of a downloaded serialised tree
//   are stored as they come; the root is compared with the expected root and
//   every pair of children with its stored parent, each result going to the
//   compare callback; readers wait until their node is written and verified.
//
// Locks, outer first: the hash lock (the data chain's io lock) across every
// tree update; then the builder's monitor (initialize, finish); short inner
// locks for the translator, the digest, the tracker and the node pool.
//
// The builder holds the data chain weakly: the chain ends in a digesting
// file that feeds this builder, and whoever owns the tree owns both.

#include "thex/BufferIndex.h"
#include "thex/BufferIndexFactory.h"
#include "thex/HashCompareCallback.h"
#include "thex/HashIndexTranslator.h"
#include "thex/HashIndexedBuffer.h"
#include "thex/HashTracker.h"
#include "thex/HashTreeParameters.h"
#include "thex/MessageDigest.h"
#include "io/Raf.h"

#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace thex {

class HashTreeBuilder {
public:
    static constexpr uint8_t SEGMENT_DIGEST_PREFIX = 0x00;
    static constexpr uint8_t SIBLING_DIGEST_PREFIX = 0x01;
    // Content is re-read in pieces of about this many bytes.
    static constexpr int32_t READ_BUFFER_SIZE = 16384;

    // A node slot of the pool; flushing it (only a purge does) writes a
    // received node to the data file and drops it.
    class HashBufferIndex : public BufferIndex {
    public:
        HashBufferIndex(HashTreeBuilder& builder, IndexedBuffer& buf, int32_t index, int32_t offset)
            : BufferIndex(buf, index, offset), builder_(builder) {}
        void flush() override;

    private:
        HashTreeBuilder& builder_;
    };

    class HashBufferIndexFactory : public BufferIndexFactory {
    public:
        explicit HashBufferIndexFactory(HashTreeBuilder& builder) : builder_(builder) {}
        std::shared_ptr<BufferIndex> createBufferIndex(IndexedBuffer& buf, int32_t index, int32_t offset) override;

    private:
        HashTreeBuilder& builder_;
    };

    // platform::IllegalArgumentException "Segment size can not be smaller than
    // the digest length"; platform::NullPointerException without a digest.
    // rootHash: the expected root of a received tree.
    HashTreeBuilder(const HashTreeParameters& params, std::shared_ptr<io::Raf> scratchRaf,
                    std::unique_ptr<MessageDigest> digest, std::optional<std::vector<uint8_t>> rootHash, int32_t mode,
                    std::chrono::milliseconds retestInterval = HashTracker::DEFAULT_RETEST_INTERVAL);
    ~HashTreeBuilder();
    HashTreeBuilder(const HashTreeBuilder&) = delete;
    HashTreeBuilder& operator=(const HashTreeBuilder&) = delete;

    // Digests one complete content segment starting at content position pos
    // (read/write), or stores one node of a serialised tree at byte position
    // pos (read-only). A calculated leaf must start on a segment boundary
    // inside the file and be exactly as long as that segment
    // (platform::IllegalArgumentException otherwise).
    void write(int64_t pos, const uint8_t* bytes, int32_t offset, int32_t length);
    // Stores a node whose digest bytes are given.
    void addHash(int32_t level, int64_t levelIndex, int64_t hashIndex, const uint8_t* bytes, int32_t offset,
                 int32_t length);
    // Adds a node whose digest sits in its slot; the caller holds the hash lock.
    void addHash(int32_t level, int64_t levelIndex, int64_t hashIndex, const std::shared_ptr<BufferIndex>& slot);

    // Every leaf from the finish leaf of the level above the kept level to
    // the last is written, so the right edge can be completed.
    bool checkFinish(int64_t hashIndex);
    // Carries the lone right-edge nodes up (read/write only); may run often.
    void finish();

    // Copies one node's digest into buffer + offset, computing a dropped
    // calculated node again and waiting until the node is written (and, for
    // a received tree, verified). false when the builder was closed first.
    // platform::IllegalStateException "Could not find index for hash " + h
    // when the node never arrived (an interrupted wait).
    bool read(int32_t level, int64_t levelIndex, uint8_t* buffer, int32_t offset);

    // Erases a node and its whole subtree.
    void unwrite(int32_t level, int64_t levelIndex);

    // The checks of a received tree.
    void verifySiblings(const std::shared_ptr<BufferIndex>& node, const std::shared_ptr<BufferIndex>& sibling,
                        const std::shared_ptr<BufferIndex>& computed, const std::shared_ptr<BufferIndex>& parent,
                        int32_t parentLevel, bool nodeIsLeft);
    void verifyOnlyChild(const std::shared_ptr<BufferIndex>& child, const std::shared_ptr<BufferIndex>& parent,
                         int32_t parentLevel);
    void verifyChildren(int32_t level, int64_t levelIndex, int64_t hashIndex, const std::shared_ptr<BufferIndex>& node);

    // Leaf digest 0x00 || data into the slot; returns the digest length.
    int32_t segmentDigest(const uint8_t* data, int32_t offset, int32_t length, BufferIndex& slot);
    // Parent digest 0x01 || left || right into out.
    int32_t siblingDigest(BufferIndex& node, BufferIndex& sibling, BufferIndex& out, bool nodeIsLeft);

    void initialize();
    void close();
    bool isClosed() const;

    // The data chain's io lock (the builder's own lock while it has none).
    std::shared_ptr<platform::Monitor> getHashLock() const;
    util::Range getHashRange(int64_t hashIndex) const;
    void hashCompareSuccess(int64_t hashIndex);
    void hashCompareFailure(int64_t hashIndex);

    void setAnnihilationLevels(int32_t min, int32_t max);
    void setCompareCallback(std::shared_ptr<HashCompareCallback> callback);
    void setDataRaf(const std::shared_ptr<io::Raf>& raf);
    void setDiscardReadHashes(bool discard);

    const std::shared_ptr<HashTracker>& getTracker() const { return tracker_; }
    const HashTreeParameters& getParams() const { return params_; }
    int32_t getMode() const { return mode_; }
    HashIndexTranslator& getIndexTranslator() const { return *translator_; }
    // The node pool, none before initialize.
    HashIndexedBuffer* getIndexedBuffer() const;
    int32_t getMinAnnihilationLevel() const { return minAnnihilationLevel_; }
    int32_t getMaxAnnihilationLevel() const { return maxAnnihilationLevel_; }

private:
    std::string hashString(int32_t level, int64_t levelIndex, int64_t hashIndex) const;
    std::string digestText(const BufferIndex& slot) const;
    bool compareSlots(const BufferIndex& a, const BufferIndex& b) const;
    void unwriteNode(int32_t level, int64_t levelIndex);
    void recompute(int32_t level, int64_t levelIndex);
    void copyInto(const BufferIndex& from, BufferIndex& to) const;

    HashTreeParameters params_;
    std::unique_ptr<MessageDigest> digest_;
    mutable std::mutex digestLock_;
    int32_t digestSize_;
    int64_t segmentSize_;
    int32_t mode_;
    std::optional<std::vector<uint8_t>> rootHash_;
    std::shared_ptr<HashBufferIndexFactory> factory_;
    std::unique_ptr<HashIndexedBuffer> indexedBuf_;
    std::unique_ptr<HashIndexTranslator> translator_;
    std::shared_ptr<HashTracker> tracker_;
    std::shared_ptr<HashCompareCallback> callback_;
    std::weak_ptr<io::Raf> dataRaf_;
    std::weak_ptr<io::Raf> scratchRaf_;
    std::shared_ptr<platform::Monitor> ownHashLock_;
    int64_t tempHashIndex_;
    int32_t minAnnihilationLevel_ = -1;
    int32_t maxAnnihilationLevel_ = -1;
    std::vector<uint8_t> readBuf_;
    std::atomic<bool> initialized_{false};
    bool discardReadHashes_ = true;
    bool closed_ = false;
    mutable platform::Monitor monitor_;

    log4cxx::LoggerPtr log_;
    log4cxx::LoggerPtr digestLog_;
    log4cxx::LoggerPtr verboseLog_;
};

}  // namespace thex
