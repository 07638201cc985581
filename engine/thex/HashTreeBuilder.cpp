/*
 * Calculates a hash tree from file segments, or checks the nodes of a serialised tree against an
 * expected root, depending on the mode. When calculating, write() digests a segment into a leaf
 * slot, addHash() combines sibling pairs and climbs, and finish() carries up the nodes that have
 * no sibling. In read-only mode addHash() compares nodes with their parents in whatever order they
 * arrive. The slots live in one pool keyed by global node index, while the tracker records which
 * nodes are written, verified or discarded and is what read() waits on. Annihilation levels decide
 * which levels are combined and freed, so they belong before the first read or write.
 */
#include "thex/HashTreeBuilder.h"

#include "thex/ReadOnlyHashIndexTranslator.h"
#include "thex/ReadWriteHashIndexTranslator.h"
#include "thex/ThexConstants.h"
#include "util/Util.h"

#include "platform/Exception.h"

#include <algorithm>
#include <array>

namespace thex {

namespace {

constexpr const char* CLASS_NAME = "com.ravazivadazizod.thex.HashTreeBuilder";

// The largest digest any algorithm of the tables yields.
constexpr int32_t MAX_DIGEST = 64;

}  // namespace

// Empties an occupied slot: in read-only mode its bytes go to the data file at the node's position
// first, in other modes they are simply dropped and read() has the node calculated again. The
// slot's own position is the global node index, which the translator turns into a file position.
void HashTreeBuilder::HashBufferIndex::flush() {
    if (!isInUse()) throw platform::IOException("Invalid flush of index " + std::to_string(getIndex()));
    const int64_t key = getPos();
    int64_t pos;
    {
        std::lock_guard<std::mutex> g(builder_.translator_->getLock());
        pos = builder_.translator_->hashIndexToPos(key);
    }
    if (builder_.mode_ == ThexConstants::MODE_READ_ONLY) {
        LOG4CXX_DEBUG(builder_.log_, "Flushing index " << key << " to pos " << pos);
        const std::shared_ptr<io::Raf> raf = builder_.dataRaf_.lock();
        if (!raf) throw platform::IOException("No data file to flush index " + std::to_string(getIndex()) + " to");
        // A slot that is not full writes just the bytes it holds; a length of zero or less writes
        // nothing.
        const int32_t length = isFull() ? getSize() : getLength();
        std::vector<uint8_t> bytes(std::max(length, 0));
        if (!bytes.empty()) {
            read(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
            raf->seekAndWrite(pos, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
        }
    }
    // Marked before the slot is freed, so isReadable() already says no by the time the bytes are
    // gone.
    builder_.tracker_->setDiscarded(key);
    free();
}

std::shared_ptr<BufferIndex> HashTreeBuilder::HashBufferIndexFactory::createBufferIndex(IndexedBuffer& buf,
                                                                                       int32_t index, int32_t offset) {
    return std::make_shared<HashBufferIndex>(builder_, buf, index, offset);
}

// The scratch key tempHashIndex_ lies beyond the real nodes: a tree of 7 nodes uses 0 to 6, and
// its scratch slot is 8.
HashTreeBuilder::HashTreeBuilder(const HashTreeParameters& params, std::shared_ptr<io::Raf> scratchRaf,
                                 std::unique_ptr<MessageDigest> digest, std::optional<std::vector<uint8_t>> rootHash,
                                 int32_t mode, std::chrono::milliseconds retestInterval)
    : params_(params),
      digest_(std::move(digest)),
      digestSize_(params.getDigestSize()),
      segmentSize_(params.getSegmentSize()),
      mode_(mode),
      rootHash_(std::move(rootHash)),
      tracker_(std::make_shared<HashTracker>(retestInterval)),
      scratchRaf_(scratchRaf),
      ownHashLock_(std::make_shared<platform::Monitor>()),
      tempHashIndex_(params.getHashCount() + 1),
      log_(platform::Logging::getLogger(CLASS_NAME)),
      digestLog_(platform::Logging::getLogger(util::Util::getNestedLogName(CLASS_NAME, "digest"))),
      verboseLog_(platform::Logging::getLogger(util::Util::getVerboseLogName(CLASS_NAME))) {
    if (!digest_) throw platform::NullPointerException("digest");
    if (segmentSize_ < digest_->getDigestLength() || segmentSize_ < digestSize_) {
        throw platform::IllegalArgumentException("Segment size can not be smaller than the digest length");
    }
    // Digests are copied through stack arrays of MAX_DIGEST bytes, so a longer one would overrun
    // them.
    if (digestSize_ != digest_->getDigestLength() || digestSize_ > MAX_DIGEST) {
        throw platform::IllegalArgumentException("Digest length " + std::to_string(digest_->getDigestLength()) +
                                                 " does not match the tree's " + std::to_string(digestSize_));
    }
    // initialize() copies exactly digestSize_ bytes out of the root hash, so a shorter one would
    // be read past its end.
    if (rootHash_ && static_cast<int32_t>(rootHash_->size()) != digestSize_) {
        throw platform::IllegalArgumentException("Root hash must be " + std::to_string(digestSize_) + " bytes");
    }
    // The choice fixes what a position means in write() and getHashRange(): a byte of the
    // serialised tree in read-only mode, a byte of the file's content otherwise.
    if (mode_ == ThexConstants::MODE_READ_ONLY) {
        translator_ = std::make_unique<ReadOnlyHashIndexTranslator>(params_, digestSize_);
    } else {
        translator_ = std::make_unique<ReadWriteHashIndexTranslator>(params_);
    }
    // The factory and the slots it makes refer back to this builder, for flush(), so the builder
    // has to stay at its address and outlive them.
    factory_ = std::make_shared<HashBufferIndexFactory>(*this);
}

HashTreeBuilder::~HashTreeBuilder() {
    // The tracker is shared, so threads may still be waiting on it; closing it ends their waits.
    tracker_->close();
}

// Builds the pool and the read buffer on first use, once; the entry points call it themselves.
// Being late, it picks up annihilation levels set after construction.
void HashTreeBuilder::initialize() {
    if (initialized_.load(std::memory_order_acquire)) return;
    platform::Synchronized sync(monitor_);
    if (initialized_) return;
    const int32_t depth = params_.getTreeDepth();
    // Levels run from 0 to depth - 1, so a default of depth matches no level: nothing is combined
    // while calculating, and nothing is discarded by level.
    if (minAnnihilationLevel_ == -1) minAnnihilationLevel_ = depth;
    if (maxAnnihilationLevel_ == -1) maxAnnihilationLevel_ = depth;
    const int64_t maxPos = params_.getHashCount() * digestSize_;
    indexedBuf_ = std::make_unique<HashIndexedBuffer>(mode_, factory_, maxPos, digestSize_, digestSize_ * (depth + 3));
    // The expected root fills slot 0 but is not marked written, so readers of node 0 keep waiting
    // until a matching root has arrived through addHash().
    if (rootHash_) {
        const std::shared_ptr<BufferIndex> root = indexedBuf_->getIndex(0);
        if (root) root->write(rootHash_->data(), 0, digestSize_);
    }
    // Rounded down to whole segments, with one segment as the minimum: a buffer size of 10000 and
    // segments of 1024 would give 9216. The cap keeps chunk lengths within int32_t for
    // recompute().
    const int64_t perRead = std::max<int64_t>(READ_BUFFER_SIZE / segmentSize_ * segmentSize_, segmentSize_);
    readBuf_.assign(static_cast<size_t>(std::min<int64_t>(perRead, INT32_MAX)), 0);
    // Stored last: the release pairs with the acquire load at the top, so a thread taking the
    // short way out sees the finished pool and buffer.
    initialized_.store(true, std::memory_order_release);
}

// Null until initialize() has run.
HashIndexedBuffer* HashTreeBuilder::getIndexedBuffer() const {
    platform::Synchronized sync(monitor_);
    return indexedBuf_.get();
}

// Picks the lock that guards the climb through the tree: the data file's I/O lock, else the
// scratch file's, else the builder's own. The files are held weakly, so one that is gone falls
// through to the next. recompute() holds the same data file lock while it reads.
std::shared_ptr<platform::Monitor> HashTreeBuilder::getHashLock() const {
    if (auto raf = dataRaf_.lock()) return raf->getIoLock();
    if (auto raf = scratchRaf_.lock()) return raf->getIoLock();
    return ownHashLock_;
}

std::string HashTreeBuilder::hashString(int32_t level, int64_t levelIndex, int64_t hashIndex) const {
    return "level=" + std::to_string(level) + ",levelIndex=" + std::to_string(levelIndex) +
           ",hashIndex=" + std::to_string(hashIndex);
}

std::string HashTreeBuilder::digestText(const BufferIndex& slot) const {
    std::array<uint8_t, MAX_DIGEST> bytes{};
    slot.read(bytes.data(), 0, digestSize_);
    return util::Util::bytesToHex(bytes, 0, digestSize_);
}

// Goes through a stack copy, so no pointer into the pool is used outside its monitor.
void HashTreeBuilder::copyInto(const BufferIndex& from, BufferIndex& to) const {
    std::array<uint8_t, MAX_DIGEST> bytes{};
    from.read(bytes.data(), 0, digestSize_);
    to.write(bytes.data(), 0, digestSize_);
}

bool HashTreeBuilder::compareSlots(const BufferIndex& a, const BufferIndex& b) const {
    std::array<uint8_t, MAX_DIGEST> x{}, y{};
    a.read(x.data(), 0, digestSize_);
    b.read(y.data(), 0, digestSize_);
    return std::equal(x.begin(), x.begin() + digestSize_, y.begin());
}

// Digests one segment into a slot. The prefix is part of the hashed input, so changing it changes
// the leaf and with it the digests above. Length 0 is valid and gives the digest of an empty file.
int32_t HashTreeBuilder::segmentDigest(const uint8_t* data, int32_t offset, int32_t length, BufferIndex& slot) {
    if (length > segmentSize_) {
        throw platform::IllegalArgumentException("Digest input data must not be larger than size " +
                                                 std::to_string(segmentSize_));
    }
    // One digest object serves all threads and keeps state between calls, so the lock spans
    // everything from the first update to the result. It is taken before the pool's lock here and
    // in siblingDigest(); keep that order, or two threads could block each other.
    std::lock_guard<std::mutex> g(digestLock_);
    digest_->engineUpdate(SEGMENT_DIGEST_PREFIX);
    digest_->engineUpdate(data, offset, length);
    // Straight into the slot: the pool's bytes only move under its monitor.
    std::lock_guard<std::recursive_mutex> sync(slot.getIndexedBuffer().getLock());
    if (slot.getSize() < digestSize_) throw platform::IllegalStateException("Slot too small for a digest");
    const int32_t produced = digest_->engineDigest(slot.bytesInPlace(), 0, digestSize_);
    if (produced != digestSize_) {
        throw platform::IllegalStateException("Expected result digest of length " + std::to_string(digestSize_) +
                                              ", got " + std::to_string(produced));
    }
    // The digest was written through a raw pointer, so the slot does not know it has content;
    // later steps test isFull() before they use it.
    slot.markFull();
    return produced;
}

// Digests a pair into out. The left digest goes in first whichever node arrived last, because
// swapping the two would give a different result. The lock of out's pool covers the inputs too, as
// the slots all come from the same pool.
int32_t HashTreeBuilder::siblingDigest(BufferIndex& node, BufferIndex& sibling, BufferIndex& out, bool nodeIsLeft) {
    std::lock_guard<std::mutex> g(digestLock_);
    std::lock_guard<std::recursive_mutex> sync(out.getIndexedBuffer().getLock());
    BufferIndex& left = nodeIsLeft ? node : sibling;
    BufferIndex& right = nodeIsLeft ? sibling : node;
    if (!left.isFull() || !right.isFull()) throw platform::IllegalStateException("Sibling digests not written");
    digest_->engineUpdate(SIBLING_DIGEST_PREFIX);
    digest_->engineUpdate(left.bytesInPlace(), 0, digestSize_);
    digest_->engineUpdate(right.bytesInPlace(), 0, digestSize_);
    const int32_t produced = digest_->engineDigest(out.bytesInPlace(), 0, digestSize_);
    if (produced != digestSize_) {
        throw platform::IllegalStateException("Expected result digest of length " + std::to_string(digestSize_) +
                                              ", got " + std::to_string(produced));
    }
    out.markFull();
    return produced;
}

// Entry point for data. Read-only mode takes the digest of a node at its position in the
// serialised tree; other modes take one segment of content, which is digested into a leaf.
void HashTreeBuilder::write(int64_t pos, const uint8_t* bytes, int32_t offset, int32_t length) {
    initialize();
    int32_t level;
    int64_t levelIndex, hashIndex;
    if (mode_ != ThexConstants::MODE_READ_ONLY) {
        // A leaf elsewhere than on a segment of the file would corrupt the tree.
        const int64_t fileSize = params_.getFileSize();
        if (length > segmentSize_) {
            throw platform::IllegalArgumentException("Digest input data must not be larger than size " +
                                                     std::to_string(segmentSize_));
        }
        const bool inside = pos >= 0 && pos % segmentSize_ == 0 && (pos < fileSize || (pos == 0 && fileSize == 0));
        // A file of 2500 bytes with segments of 1024 accepts 1024 bytes at 0, 1024 at 1024 and 452
        // at 2048. An empty file accepts just 0 bytes at 0.
        if (!inside || length != std::min(segmentSize_, fileSize - pos)) {
            throw platform::IllegalArgumentException("No segment of " + std::to_string(length) + " bytes at " +
                                                     std::to_string(pos) + " in a file of " +
                                                     std::to_string(fileSize) + " bytes");
        }
    } else if (pos < 0 || pos / digestSize_ >= params_.getHashCount()) {
        // With 7 nodes of 20 bytes, positions 0 to 139 pass and 140 is refused, since 140 / 20 =
        // 7.
        throw platform::IllegalArgumentException("No node at " + std::to_string(pos) + " of the serialised tree");
    }
    {
        // The coordinates are state of the translator, so they are copied out before another
        // thread's setPos can replace them.
        std::lock_guard<std::mutex> g(translator_->getLock());
        translator_->setPos(pos);
        level = translator_->getLevel();
        levelIndex = translator_->getLevelIndex();
        hashIndex = translator_->getHashIndex();
    }
    if (mode_ == ThexConstants::MODE_READ_ONLY) {
        addHash(level, levelIndex, hashIndex, bytes, offset, length);
        return;
    }
    // Without a slot the leaf is dropped with a debug line and stays unwritten in the tracker.
    const std::shared_ptr<BufferIndex> slot = indexedBuf_->getIndex(hashIndex);
    if (!slot) {
        LOG4CXX_DEBUG(log_, "Could not obtain a free index for digesting leaf " << hashString(level, levelIndex, hashIndex));
        return;
    }
    // Done before the hash lock is taken, so hashing file content does not hold up work under that
    // lock.
    segmentDigest(bytes, offset, length, *slot);
    if (log_->isDebugEnabled()) {
        std::string line = "Digested leaf hashIndex=" + std::to_string(hashIndex);
        if (digestLog_->isDebugEnabled()) line += ",digest=" + digestText(*slot);
        LOG4CXX_DEBUG(log_, line);
    }
    // The climb must run under this lock: otherwise two siblings arriving together could each find
    // the other written and combine the pair twice.
    const std::shared_ptr<platform::Monitor> lock = getHashLock();
    platform::Synchronized sync(*lock);
    addHash(level, levelIndex, hashIndex, slot);
}

void HashTreeBuilder::addHash(int32_t level, int64_t levelIndex, int64_t hashIndex, const uint8_t* bytes,
                              int32_t offset, int32_t length) {
    initialize();
    const std::shared_ptr<BufferIndex> slot = indexedBuf_->getIndex(hashIndex);
    if (!slot) {
        LOG4CXX_DEBUG(log_, "Could not obtain a free index to add " << hashString(level, levelIndex, hashIndex));
        return;
    }
    // Other nodes are stored and passed on; the root of a read-only tree is compared with the
    // expected one instead, so it cannot overwrite it.
    if (!(hashIndex == 0 && mode_ == ThexConstants::MODE_READ_ONLY)) {
        slot->write(bytes, offset, std::min(length, digestSize_));
        const std::shared_ptr<platform::Monitor> lock = getHashLock();
        platform::Synchronized sync(*lock);
        addHash(level, levelIndex, hashIndex, slot);
        return;
    }
    // Slot 0 is full here once initialize() has stored a root hash; without one there is nothing
    // to compare against.
    if (!slot->isFull()) {
        throw platform::IllegalStateException("Root hash must exist before any hashes can be added to the tree");
    }
    std::array<uint8_t, MAX_DIGEST> expected{};
    slot->read(expected.data(), 0, digestSize_);
    // A root of the wrong length counts as a mismatch, and the length is tested before the bytes
    // are touched.
    const bool equal = length == digestSize_ && std::equal(expected.begin(), expected.begin() + digestSize_,
                                                           bytes + offset);
    if (!equal) {
        hashCompareFailure(0);
        return;
    }
    tracker_->setWritten(0);
    // Matching the expected root is the root's check: readers that wait for
    // a verified node may read it (a standard tree of a power-of-two leaf
    // count has its 64 KiB node there).
    tracker_->setVerified(0);
    hashCompareSuccess(0);
}

// Marks a filled slot written and then works on the family around it. When calculating, the second
// sibling to arrive completes the pair, and its parent is added by recursion. In read-only mode
// the node is checked upwards against its parent and downwards against its children, since either
// may have come first. The caller holds the hash lock when calling from write().
void HashTreeBuilder::addHash(int32_t level, int64_t levelIndex, int64_t hashIndex,
                              const std::shared_ptr<BufferIndex>& slot) {
    if (verboseLog_->isDebugEnabled()) {
        std::string line = "Adding " + hashString(level, levelIndex, hashIndex);
        if (digestLog_->isDebugEnabled()) line += ",digest=" + digestText(*slot);
        LOG4CXX_DEBUG(verboseLog_, line << ", index=" << slot->getIndex());
    }
    tracker_->setWritten(hashIndex);
    const bool readOnly = mode_ == ThexConstants::MODE_READ_ONLY;
    // The root has no parent. When calculating, a node above the lowest annihilated level is
    // recorded but not combined.
    if (level == 0 || (!readOnly && level < minAnnihilationLevel_)) return;

    const int32_t parentLevel = level - 1;
    const int64_t parentLevelIndex = levelIndex / 2;
    // With level offsets 0, 1 and 3, node 3 of level 2 is global index 6; its parent is node 1 of
    // level 1, global index 2.
    const int64_t parentIndex = params_.getLevelOffsets()[parentLevel] + parentLevelIndex;
    const std::shared_ptr<BufferIndex> parent = indexedBuf_->getIndex(parentIndex);
    const bool isLeft = levelIndex % 2 == 0;

    // The last node of a level with an odd count has no sibling, such as index 2 of 3. Its digest
    // moves up unchanged: compared directly in read-only mode, otherwise copied by finish() once
    // the nodes it needs are there.
    if (isLeft && levelIndex + 1 == params_.getHashCount(level)) {
        if (readOnly) {
            if (parent && parent->isFull()) verifyOnlyChild(slot, parent, parentLevel);
            verifyChildren(level, levelIndex, hashIndex, slot);
        } else if (checkFinish(hashIndex)) {
            finish();
        }
        return;
    }

    const int64_t siblingIndex = isLeft ? hashIndex + 1 : hashIndex - 1;
    // The first of a pair stops here and leaves the combining to the second. A read-only node can
    // still be the parent of children that came earlier, so those are checked first.
    if (!tracker_->isWritten(siblingIndex)) {
        LOG4CXX_DEBUG(verboseLog_, "Sibling of hashIndex=" << hashIndex << ", " << siblingIndex);
        if (readOnly) verifyChildren(level, levelIndex, hashIndex, slot);
        return;
    }
    const std::shared_ptr<BufferIndex> sibling = indexedBuf_->findIndex(siblingIndex);
    if (!sibling || !sibling->isFull()) {
        LOG4CXX_WARN(log_, "Expected sibling hashIndex=" << siblingIndex << " to be available");
        return;
    }
    // In read-only mode the parent's slot is reserved for the digest from the serialised tree, so
    // the calculated one goes to the scratch slot for comparison.
    const std::shared_ptr<BufferIndex> target = readOnly ? indexedBuf_->getIndex(tempHashIndex_) : parent;
    if (!target) return;
    if (verboseLog_->isDebugEnabled()) {
        const int64_t leftIndex = isLeft ? levelIndex : levelIndex - 1;
        const int64_t leftGlobal = isLeft ? hashIndex : siblingIndex;
        const BufferIndex& leftSlot = isLeft ? *slot : *sibling;
        const BufferIndex& rightSlot = isLeft ? *sibling : *slot;
        const bool digests = digestLog_->isDebugEnabled();
        LOG4CXX_DEBUG(verboseLog_, "Digesting level=" << level << ", lhs(levelIndex=" << leftIndex << ",hashIndex="
                                                      << leftGlobal << (digests ? ",digest=" + digestText(leftSlot) : "")
                                                      << "), rhs(levelIndex=" << leftIndex + 1
                                                      << ",hashIndex=" << leftGlobal + 1
                                                      << (digests ? ",digest=" + digestText(rightSlot) : "") << ")");
    }
    siblingDigest(*slot, *sibling, *target, isLeft);
    if (verboseLog_->isDebugEnabled()) {
        LOG4CXX_DEBUG(verboseLog_, "Sibling digest result to hashIndex="
                                       << target->getPos()
                                       << (digestLog_->isDebugEnabled() ? ", digest=" + digestText(*target) : "")
                                       << ", index=" << target->getIndex());
    }
    if (readOnly) {
        if (parent && parent->isFull()) verifySiblings(slot, sibling, target, parent, parentLevel, isLeft);
        // The scratch slot holds nothing once the check is done.
        target->free();
        // verifyChildren() asks for the same scratch key, so the slot has to be given back first.
        verifyChildren(level, levelIndex, hashIndex, slot);
    }
    // The pair's digest is already in its target. Freeing both slots before climbing keeps the
    // recursion from holding on to levels it has finished with.
    if (minAnnihilationLevel_ <= level && level <= maxAnnihilationLevel_) {
        tracker_->setDiscarded(hashIndex, siblingIndex);
        slot->free();
        sibling->free();
    }
    // The parent is not null here, because it was the target tested above. It is added even when
    // it lies one level above the annihilated ones, where the recursion stops after marking it
    // written.
    if (!readOnly) {
        // The root climbs no further, but is marked written so that it can be read.
        if (parentLevel >= minAnnihilationLevel_ - 1) addHash(parentLevel, parentLevelIndex, parentIndex, parent);
        // Tested on the deepest level, after the climb, so the recursive calls for higher levels
        // do not repeat it.
        if (level == params_.getTreeDepth() - 1 && checkFinish(hashIndex)) finish();
    }
}

// Tells whether the nodes finish() depends on are all written, from the finish index to the last
// node. A node before that range cannot complete it, so the cheap comparison comes first. The
// clamp keeps the level inside the tree: with depth 4, a minimum of 4 gives level 3 and a minimum
// of 0 gives level 0.
bool HashTreeBuilder::checkFinish(int64_t hashIndex) {
    const int32_t depth = params_.getTreeDepth();
    const int32_t level = std::clamp(minAnnihilationLevel_ - 1, 0, depth - 1);
    const int64_t finishIndex = params_.getFinishIndex(level);
    return hashIndex >= finishIndex && tracker_->isWrittenThrough(finishIndex, params_.getHashCount() - 1);
}

// Carries nodes without a sibling up to their parents. It can run repeatedly: children not yet
// written are left for a later call, and those already discarded are skipped.
void HashTreeBuilder::finish() {
    platform::Synchronized sync(monitor_);
    if (mode_ == ThexConstants::MODE_READ_ONLY) return;
    LOG4CXX_DEBUG(log_, "Finishing");
    initialize();
    if (closed_) return;
    // An empty file has no segment to combine; its root is the digest of zero bytes of content.
    if (params_.getFileSize() == 0) {
        const std::shared_ptr<BufferIndex> root = indexedBuf_->getIndex(0);
        if (!root) return;
        try {
            segmentDigest(nullptr, 0, 0, *root);
        } catch (const platform::Exception& e) {
            LOG4CXX_ERROR(log_, "Caught unexpected digest exception: " << e.getMessage());
            return;
        }
        tracker_->setWritten(0);
        return;
    }
    const std::vector<int64_t>& offsets = params_.getLevelOffsets();
    // Runs from the deepest level upwards, so a parent filled here can itself be carried up next.
    // With 5 leaves the levels hold 1, 2, 3 and 5 nodes at offsets 0, 1, 3 and 6: node 10 is
    // copied to 5, then 5 to 2, and 2 pairs with 1 to give the root.
    for (int32_t level = params_.getTreeDepth() - 1; level >= 1; --level) {
        const int64_t count = params_.getHashCount(level);
        if (count % 2 == 0) {
            LOG4CXX_DEBUG(log_, "No only-child at level " << level);
            continue;
        }
        const int64_t x = offsets[level] + count - 1;
        if (!tracker_->isWritten(x)) {
            LOG4CXX_DEBUG(log_, "Only child hashIndex=" << x << " at level " << level << " not yet written");
            continue;
        }
        const std::shared_ptr<BufferIndex> child = indexedBuf_->findIndex(x);
        if (!child || !child->isFull()) {
            if (tracker_->isDiscarded(x)) {
                LOG4CXX_DEBUG(log_, "Only child hashIndex=" << x << " discarded");
            } else {
                LOG4CXX_DEBUG(log_, "Expected child hashIndex=" << x << " to be written, but it isn't");
            }
            continue;
        }
        const int64_t parentLevelIndex = (count - 1) / 2;
        const int64_t parentIndex = offsets[level - 1] + parentLevelIndex;
        const std::shared_ptr<BufferIndex> parent = indexedBuf_->getIndex(parentIndex);
        if (!parent) continue;
        copyInto(*child, *parent);
        LOG4CXX_DEBUG(log_, "Writing only child hashIndex=" << x << " at level " << level << " to parent "
                                                            << hashString(level - 1, parentLevelIndex, parentIndex));
        if (minAnnihilationLevel_ <= level && level <= maxAnnihilationLevel_) {
            tracker_->setDiscarded(x);
            child->free();
        }
        // Going through addHash() marks the parent written and, if its sibling is ready, combines
        // the two; a plain copy would leave it unnoticed.
        if (level - 1 >= minAnnihilationLevel_ - 1) addHash(level - 1, parentLevelIndex, parentIndex, parent);
    }
}

// Reads the stretch of the data file that the node covers. The bytes are not digested here, so the
// node must still be added to the tree before the wait in read() can end.
void HashTreeBuilder::recompute(int32_t level, int64_t levelIndex) {
    const int64_t fileSize = params_.getFileSize();
    if (fileSize == 0) {
        finish();
        return;
    }
    const std::shared_ptr<io::Raf> raf = dataRaf_.lock();
    if (!raf) throw platform::IOException("No data file to compute hash " + hashString(level, levelIndex, 0) + " from");
    const int64_t start = params_.getMaxLevelLevelIndex(level, levelIndex) * segmentSize_;
    int64_t length = params_.getSegmentSize(level);
    // The last node of a level may cover less than a full span: in a file of 2500 bytes, one
    // starting at 2048 gets 452.
    if (levelIndex == params_.getHashCount(level) - 1 || length > fileSize - start) length = fileSize - start;
    const std::shared_ptr<platform::Monitor> lock = raf->getIoLock();
    // Held for the whole loop, which also keeps readBuf_ to one thread at a time.
    platform::Synchronized sync(*lock);
    for (int64_t done = 0; done < length;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(readBuf_.size(), length - done));
        raf->seekAndReadFully(start + done, readBuf_.data(), 0, n);
        done += n;
    }
}

// Copies a node's digest into buffer, waiting for it if need be; false means the builder was
// closed meanwhile. Read-only trees wait for the node to arrive and be verified, other trees first
// have a node that is not in memory calculated again.
bool HashTreeBuilder::read(int32_t level, int64_t levelIndex, uint8_t* buffer, int32_t offset) {
    initialize();
    if (levelIndex < 0 || levelIndex >= params_.getHashCount(level)) {
        throw platform::IllegalArgumentException("No node " + std::to_string(levelIndex) + " on level " +
                                                 std::to_string(level));
    }
    const int64_t h = params_.getLevelOffsets()[level] + levelIndex;
    if (mode_ != ThexConstants::MODE_READ_ONLY && !tracker_->isReadable(h)) recompute(level, levelIndex);
    tracker_->waitUntilWritten(h, mode_);
    // A wait also ends when the tracker closes, so the flag is tested before the pool is used.
    if (isClosed()) return false;
    if (mode_ == ThexConstants::MODE_READ_ONLY) {
        tracker_->waitUntilVerified(h, mode_);
        if (isClosed()) return false;
    }
    // An interrupted wait gets here as well, so the slot may be absent or unfilled; both cases
    // throw instead of returning stale bytes.
    const std::shared_ptr<BufferIndex> slot = indexedBuf_->findIndex(h);
    if (!slot) throw platform::IllegalStateException("Could not find index for hash " + std::to_string(h));
    if (!slot->isFull()) {
        throw platform::IllegalStateException("Expected hashIndex=" + std::to_string(h) + "to be full");
    }
    slot->read(buffer, offset, digestSize_);
    // After a single read the node leaves memory; when calculating, the next read finds it
    // unreadable and calls recompute().
    if (discardReadHashes_) {
        tracker_->setDiscarded(h);
        slot->free();
    }
    return true;
}

void HashTreeBuilder::unwriteNode(int32_t level, int64_t levelIndex) {
    // A level index past the level's end would name a node of the next level.
    if (levelIndex >= params_.getHashCount(level)) return;
    const int64_t h = params_.getLevelOffsets()[level] + levelIndex;
    // A node without a slot is untracked all the same, because the tracker also remembers nodes
    // dropped from memory.
    if (const std::shared_ptr<BufferIndex> slot = indexedBuf_->findIndex(h)) slot->free();
    tracker_->untrack(h);
}

// Erases a node and its subtree, leaving its ancestors alone. Each call handles two levels and
// recurses from the third: for node 0 of level 0 it clears nodes 0 and 1 of level 1, then calls
// itself for nodes 0 to 3 of level 2.
void HashTreeBuilder::unwrite(int32_t level, int64_t levelIndex) {
    initialize();
    const std::shared_ptr<platform::Monitor> lock = getHashLock();
    // The recursion takes this lock again on the same thread, so it has to be reentrant.
    platform::Synchronized sync(*lock);
    const int32_t depth = params_.getTreeDepth();
    unwriteNode(level, levelIndex);
    if (level + 1 >= depth) return;
    for (int64_t child = 2 * levelIndex; child <= 2 * levelIndex + 1; ++child) {
        unwriteNode(level + 1, child);
        if (level + 2 < depth) {
            unwrite(level + 2, 2 * child);
            unwrite(level + 2, 2 * child + 1);
        }
    }
}

void HashTreeBuilder::verifySiblings(const std::shared_ptr<BufferIndex>& node,
                                     const std::shared_ptr<BufferIndex>& sibling,
                                     const std::shared_ptr<BufferIndex>& computed,
                                     const std::shared_ptr<BufferIndex>& parent, int32_t parentLevel,
                                     bool nodeIsLeft) {
    const int64_t left = (nodeIsLeft ? node : sibling)->getPos();
    const int64_t right = (nodeIsLeft ? sibling : node)->getPos();
    // On a mismatch both nodes are reported, since the combined digest cannot tell which of them
    // is wrong.
    if (!compareSlots(*computed, *parent)) {
        hashCompareFailure(left);
        hashCompareFailure(right);
    } else {
        tracker_->setVerified(left);
        tracker_->setVerified(right);
        // The parent has served its purpose once its children match, so an annihilated level gives
        // up its slot here.
        if (parentLevel >= minAnnihilationLevel_) {
            tracker_->setDiscarded(parent->getPos());
            parent->free();
        }
        hashCompareSuccess(left);
        hashCompareSuccess(right);
    }
    computed->free();
}

// Like verifySiblings(), but nothing is digested: a node without a sibling must equal its parent
// byte for byte.
void HashTreeBuilder::verifyOnlyChild(const std::shared_ptr<BufferIndex>& child,
                                      const std::shared_ptr<BufferIndex>& parent, int32_t parentLevel) {
    const int64_t c = child->getPos();
    if (!compareSlots(*child, *parent)) {
        hashCompareFailure(c);
        return;
    }
    tracker_->setVerified(c);
    if (parentLevel >= minAnnihilationLevel_) {
        tracker_->setDiscarded(parent->getPos());
        parent->free();
    }
    hashCompareSuccess(c);
}

// Checks children that arrived before this node. If one is still missing it returns quietly, and
// the check is made from the child's side when that child is added.
void HashTreeBuilder::verifyChildren(int32_t level, int64_t levelIndex, int64_t /*hashIndex*/,
                                     const std::shared_ptr<BufferIndex>& node) {
    if (level >= params_.getTreeDepth() - 1) return;
    // With level offsets 0, 1 and 3, node 1 of level 1 has its children at 3 + 2 = 5 and at 6.
    const int64_t left = params_.getLevelOffsets()[level + 1] + 2 * levelIndex;
    if (!tracker_->isWritten(left)) return;
    const std::shared_ptr<BufferIndex> leftSlot = indexedBuf_->findIndex(left);
    if (!leftSlot || !leftSlot->isFull()) return;
    const bool discardNode = level >= minAnnihilationLevel_;
    // The left child is the last node of its level and has no sibling: with 3 nodes below, this
    // holds for level index 1.
    if (params_.getHashCount(level + 1) == 2 * levelIndex + 1) {
        if (!compareSlots(*leftSlot, *node)) {
            hashCompareFailure(left);
            return;
        }
        tracker_->setVerified(left);
        if (discardNode) {
            tracker_->setDiscarded(node->getPos());
            node->free();
        }
        hashCompareSuccess(left);
        return;
    }
    const int64_t right = left + 1;
    if (!tracker_->isWritten(right)) return;
    const std::shared_ptr<BufferIndex> rightSlot = indexedBuf_->findIndex(right);
    if (!rightSlot || !rightSlot->isFull()) return;
    const std::shared_ptr<BufferIndex> scratch = indexedBuf_->getIndex(tempHashIndex_);
    if (!scratch) return;
    siblingDigest(*leftSlot, *rightSlot, *scratch, true);
    if (compareSlots(*scratch, *node)) {
        tracker_->setVerified(left);
        tracker_->setVerified(right);
        // The node is freed after the comparison, which still needed its bytes.
        if (discardNode) {
            tracker_->setDiscarded(node->getPos());
            node->free();
        }
        hashCompareSuccess(left);
        hashCompareSuccess(right);
    } else {
        hashCompareFailure(left);
        hashCompareFailure(right);
    }
    scratch->free();
}

util::Range HashTreeBuilder::getHashRange(int64_t hashIndex) const {
    int64_t pos;
    {
        std::lock_guard<std::mutex> g(translator_->getLock());
        pos = translator_->hashIndexToPos(hashIndex);
    }
    // The end is inclusive: a 20-byte digest at position 40 covers 40 to 59.
    return util::Range(pos, pos + digestSize_ - 1);
}

void HashTreeBuilder::hashCompareSuccess(int64_t hashIndex) {
    if (callback_) callback_->hashCompareSuccess(getHashRange(hashIndex));
}

void HashTreeBuilder::hashCompareFailure(int64_t hashIndex) {
    if (callback_) callback_->hashCompareFailure(getHashRange(hashIndex));
}

void HashTreeBuilder::close() {
    {
        platform::Synchronized sync(monitor_);
        if (indexedBuf_) indexedBuf_->close();
        // Set before the tracker wakes its waiters, so a reader coming out of its wait sees
        // isClosed() and returns false instead of searching a closed pool.
        closed_ = true;
    }
    // Readers waiting for nodes that will never come return at once.
    tracker_->close();
}

bool HashTreeBuilder::isClosed() const {
    platform::Synchronized sync(monitor_);
    return closed_;
}

// Both ends are inclusive. With 1 and depth - 1 the calculation combines pairs right up to the
// root and frees the levels below it; a maximum below the minimum discards no pairs.
void HashTreeBuilder::setAnnihilationLevels(int32_t min, int32_t max) {
    platform::Synchronized sync(monitor_);
    minAnnihilationLevel_ = min;
    maxAnnihilationLevel_ = max;
}

void HashTreeBuilder::setCompareCallback(std::shared_ptr<HashCompareCallback> callback) {
    platform::Synchronized sync(monitor_);
    callback_ = std::move(callback);
}

// Kept as a weak reference, so the builder does not keep the file alive. It also changes which
// lock getHashLock() returns, so set it before nodes are added.
void HashTreeBuilder::setDataRaf(const std::shared_ptr<io::Raf>& raf) {
    platform::Synchronized sync(monitor_);
    dataRaf_ = raf;
}

void HashTreeBuilder::setDiscardReadHashes(bool discard) {
    platform::Synchronized sync(monitor_);
    discardReadHashes_ = discard;
}

}  // namespace thex
