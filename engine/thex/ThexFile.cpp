/*
 * Turns written bytes into the nodes of one hash tree and hands single nodes back to readers.
 * Until the geometry is known, a received tree gathers its bytes while a calculated tree drops
 * them; extractMetadata or initializeCalculated then fills params_, builder_ and dataRaf_ and
 * wakes the waiters. After that, writes go through the chain in dataRaf_ to the builder, and read
 * asks the builder. Shared state is guarded by monitor_, but write and read copy the pointer they
 * need and use it after releasing the monitor. While dataRaf_ equals storage_, there is no chain
 * yet.
 */
#include "thex/ThexFile.h"

#include "thex/DigestRaf.h"
#include "thex/HashAligningRaf.h"
#include "thex/MessageDigestFactory.h"
#include "thex/ThexConstants.h"
#include "thex/ThexDeserializer.h"
#include "thex/ThexRaf.h"
#include "thex/ThexUtil.h"
#include "dime/DimeParser.h"
#include "io/CountingInputStream.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

#include <algorithm>
#include <climits>
#include <strings.h>

namespace thex {

namespace {
constexpr const char* CLASS_NAME = "com.ravazivadazizod.thex.ThexFile";

std::string messageOf(const std::exception_ptr& e) { return platform::whatOf(e, "unknown error"); }
}  // namespace

// dataRaf_ is copied from the member storage_ because the parameter has been moved from by then,
// so storage_ must stay declared before dataRaf_. The digest may be null, in which case only a
// tree document can supply one.
ThexFile::ThexFile(std::shared_ptr<io::Raf> storage, std::unique_ptr<MessageDigest> digest, std::string algorithmName,
                   int64_t segmentSize, int32_t mode)
    : storage_(std::move(storage)),
      digest_(std::move(digest)),
      algorithmName_(std::move(algorithmName)),
      dataRaf_(storage_),
      segmentSize_(segmentSize),
      mode_(mode),
      log_(platform::Logging::getLogger(CLASS_NAME)) {}

// An empty write returns before the positions are checked, so it passes even with a negative pos.
// Content that reaches a calculated tree before its size is set is dropped here, and has to come
// back through rehash if its nodes are wanted.
void ThexFile::write(int64_t pos, const uint8_t* buf, int32_t off, int32_t len) {
    if (len <= 0) return;
    if (off < 0 || pos < 0) throw platform::IndexOutOfBoundsException();
    if (mode_ == ThexConstants::MODE_READ_ONLY) {
        writeReceived(pos, buf, off, len);
        return;
    }
    std::shared_ptr<io::Raf> data;
    {
        platform::Synchronized s(monitor_);
        // A closed calculated tree has nobody left to read it; the content
        // write it rides on must go on all the same.
        if (closed_) return;
        if (!params_) {
            // Each content write comes through here, so the flag keeps the log to one warning per
            // tree.
            if (!warningLogged_) {
                LOG4CXX_WARN(log_, "File size unknown, cannot hash downloaded content");
                warningLogged_ = true;
            }
            return;
        }
        // The copied pointer keeps this chain alive if reset replaces dataRaf_ between here and
        // the write below, which runs without the monitor.
        data = dataRaf_;
    }
    data->seekAndWrite(pos, buf, off, len);
}

// Writes just the part of the buffer that lies in [from, to), and nothing when they do not meet.
// With from 600, to 768, pos 0 and len 1024, lo is 600 and hi is 768, so 168 bytes go on, starting
// at off + 600.
void ThexFile::sendClipped(io::Raf& chain, int64_t from, int64_t to, int64_t pos, const uint8_t* buf, int32_t off,
                           int32_t len) {
    const int64_t lo = std::max(pos, from);
    const int64_t hi = std::min(pos + len, to);
    if (lo < hi) chain.seekAndWrite(lo, buf, off + static_cast<int32_t>(lo - pos), static_cast<int32_t>(hi - lo));
}

// Has three cases: the description is still missing, the geometry is known but no chain exists, or
// the chain is ready. The state is settled under the monitor, while the chain is written after it
// is released, with the io lock still held so that no other write slips in between.
void ThexFile::writeReceived(int64_t pos, const uint8_t* buf, int32_t off, int32_t len) {
    // Writes are serialised by the storage chain's lock (the ThexRaf holds it
    // already), so the bytes sent on below keep their order.
    const std::shared_ptr<platform::Monitor> ioLock = storage_->getIoLock();
    platform::Synchronized io(*ioLock);
    std::shared_ptr<io::Raf> chain;
    int64_t from = 0;
    int64_t to = 0;
    // Tree bytes of the first kilobyte, and earlier ranges past it, to send
    // on after a successful extraction.
    std::vector<uint8_t> head;
    util::RangeSet early;
    // Set just for the write that completes the first kilobyte; that write also replays everything
    // that arrived before it.
    bool extracted = false;
    {
        platform::Synchronized s(monitor_);
        // Unlike a calculated tree, a closed received tree fails the write, so whoever is fetching
        // the document finds out.
        if (closed_) throw platform::IOException("Thex file closed");
        if (!params_) {
            if (!metadataBuf_) metadataBuf_ = std::make_unique<util::RangeBuffer>(ThexConstants::INITIAL_RANGE);
            // Both ends are inclusive here. A write at pos 1000 with len 100 gives lo 1000 and hi
            // 1023, so 24 bytes enter the buffer and positions 1024 to 1099 are left over.
            const int64_t lo = std::max<int64_t>(pos, 0);
            const int64_t hi = std::min<int64_t>(pos + len - 1, METADATA_SIZE - 1);
            if (lo <= hi) metadataBuf_->write(lo, buf, off + static_cast<int32_t>(lo - pos), static_cast<int32_t>(hi - lo + 1));
            // Parts may arrive in any order, so the test is for a gapless buffer, not for a
            // position reached. Until then nobody knows where the nodes begin, so the write is
            // stored unhashed and its part past the first kilobyte is noted for replay.
            if (!metadataBuf_->isFull()) {
                storage_->seekAndWrite(pos, buf, off, len);
                if (pos + len > METADATA_SIZE) earlyBytes_.add(std::max<int64_t>(pos, METADATA_SIZE), pos + len - 1);
                return;
            }
            // This takes the monitor a second time on the same thread, so the monitor has to be
            // re-entrant.
            extractMetadata();
            // On failure the full buffer stays in place, so while params_ is unset each later
            // write comes back here and fails too. When the failure came after params_ was set,
            // this write fails but later ones take the storage-only branch below.
            if (!params_ || metadataExtractionError_)
                throw platform::IllegalStateException("Failed to extract serialization metadata: " +
                                                      messageOf(metadataExtractionError_));
            extracted = true;
            // The gathered kilobyte usually holds nodes behind the description. With hashOffset_
            // 600, head takes the 424 bytes at positions 600 to 1023.
            if (hashOffset_ < METADATA_SIZE) {
                head.resize(static_cast<size_t>(METADATA_SIZE - hashOffset_));
                metadataBuf_->read(hashOffset_, head.data(), 0, static_cast<int32_t>(head.size()));
            }
            metadataBuf_.reset();
            // A moved-from set has no guaranteed content, so earlyBytes_ is given a fresh one.
            early = std::move(earlyBytes_);
            earlyBytes_ = util::RangeSet();
        } else if (metadataExtractionError_ || dataRaf_ == storage_) {
            // The geometry is known but the digest is not: nothing can be
            // checked, the bytes are only kept.
            storage_->seekAndWrite(pos, buf, off, len);
            return;
        }
        chain = dataRaf_;
        from = hashOffset_;
        to = treeEnd_;
    }
    if (extracted) {
        sendClipped(*chain, from, to, hashOffset_, head.data(), 0, static_cast<int32_t>(head.size()));
        std::vector<uint8_t> piece;
        for (const util::Range& r : early) {
            // Replays in pieces of at most 65536 bytes and stops at the end of the tree. A range
            // 1024 to 70000 inside the tree goes out as 65536 and then 3441 bytes.
            for (int64_t p = r.getMin(); p <= r.getMax() && p < to;) {
                const int32_t n = static_cast<int32_t>(std::min<int64_t>({r.getMax() - p + 1, 65536, to - p}));
                piece.resize(static_cast<size_t>(n));
                // Read from the storage file, where the earlier writes left these bytes, because
                // the chain has not seen them yet.
                storage_->seekAndReadFully(p, piece.data(), 0, n);
                sendClipped(*chain, from, to, p, piece.data(), 0, n);
                p += n;
            }
        }
        // This write's own bytes past the first kilobyte.
        if (pos + len > METADATA_SIZE) {
            // Positions below 1024 have already gone out with head. For pos 1000 and len 100,
            // start is 1024, the buffer is entered 24 bytes further on, and 76 bytes are sent.
            const int64_t start = std::max<int64_t>(pos, METADATA_SIZE);
            sendClipped(*chain, from, to, start, buf, off + static_cast<int32_t>(start - pos),
                        static_cast<int32_t>(pos + len - start));
        }
        return;
    }
    sendClipped(*chain, from, to, pos, buf, off, len);
}

// Parses the description, finds the record whose id is the tree URI, takes the stream position as
// the start of the nodes, then picks the digest and builds the chain. The two buffer checks stand
// outside the try block and are therefore thrown, while later failures are only recorded.
void ThexFile::extractMetadata() {
    platform::Synchronized s(monitor_);
    if (!metadataBuf_) throw platform::IllegalStateException("Metadata buffer is null");
    if (!metadataBuf_->isFull()) throw platform::IllegalStateException("Metadata buffer is not full");
    try {
        std::vector<uint8_t> bytes(METADATA_SIZE);
        metadataBuf_->read(0, bytes.data(), 0, METADATA_SIZE);
        auto counting = std::make_shared<io::CountingInputStream>(
            std::make_shared<platform::ByteArrayInputStream>(std::move(bytes)), true);
        ThexDeserializer deserializer(counting);
        const HashTreeMetadata metadata = deserializer.deserializeMetadata();
        const std::string& uri = metadata.getSerializationMetadata().getTreeUri();

        dime::DimeParser& dp = deserializer.getDimeParser();
        std::shared_ptr<dime::DimeRecord> tree;
        // Records with another id are closed before the next one is asked for; running out of
        // records inside the first kilobyte counts as a failure.
        while (dp.hasNext()) {
            auto record = dp.nextRecord();
            if (record->getId() == uri) {
                tree = std::move(record);
                break;
            }
            record->getPayload()->close();
        }
        if (!tree) throw platform::IOException("tree record not found :" + uri);
        (void)tree->getPayload();
        // A tree split over several records would hand the next record's
        // header to the builder as nodes.
        if (tree->isContinued()) throw platform::IOException("WARN! Tree exceeds max record size.");

        // The count of bytes consumed up to here is the document position of the first node. This
        // holds only while the DIME reader takes nothing beyond the record header, so read no
        // payload before this line. The cast is harmless, as the stream holds 1024 bytes.
        hashOffset_ = static_cast<int32_t>(counting->getCount());
        // Set before the digest is looked up, so an unknown algorithm leaves the geometry known
        // alongside a recorded error. writeReceived and read both test for that combination.
        params_ = metadata.getParams();
        segmentSize_ = params_->getSegmentSize();

        const std::string& algorithmUri = metadata.getSerializationMetadata().getAlgorithmUri();
        std::optional<std::string> name;
        // The two arrays run in parallel: the index of the matching URI selects the digest name.
        // Letter case in the document's URI does not matter.
        for (size_t i = 0; i < ThexConstants::ALGORITHM_URIS.size(); ++i) {
            if (strcasecmp(ThexConstants::ALGORITHM_URIS[i], algorithmUri.c_str()) == 0) {
                name = ThexConstants::ALGORITHMS[i];
                break;
            }
        }
        if (!name)
            throw NoSuchAlgorithmException("Could not find MessageDigest implementation for " + algorithmUri);
        digest_ = MessageDigestFactory::getInstance(*name);
        algorithmName_ = *name;

        const int32_t digestLength = digest_->getDigestLength();
        const int32_t depth = params_->getTreeDepth();
        const int32_t kept = params_->getLevelForSegmentSize(startSegmentSize_);
        // The builder gets a digest instance of its own; digest_ is asked only for its name and
        // length.
        auto builder = std::make_shared<HashTreeBuilder>(*params_, storage_, MessageDigestFactory::getInstance(*name),
                                                         rootHash_, mode_);
        builder->setCompareCallback(callback_);
        builder->setDiscardReadHashes(false);
        // Levels count from 0 to depth - 1, so this names every level below the kept one. With
        // kept 3 and depth 10 the builder is given 4 to 9.
        builder->setAnnihilationLevels(kept + 1, depth - 1);

        // One past the last node's final byte. Seven nodes of 24 bytes behind an offset of 600 end
        // at 600 + 168 = 768.
        treeEnd_ = hashOffset_ + params_->getHashCount() * digestLength;
        // The aligning filter's data end is the end of the serialised tree
        // (the content size would misplace the last node of a small file).
        const HashTreeParameters treeBytes(treeEnd_, std::max<int64_t>(treeEnd_, 1), digestLength);
        auto digestRaf = std::make_shared<DigestRaf>(storage_, builder, digestLength);
        auto aligning = std::make_shared<HashAligningRaf>(digestRaf, treeBytes, builder->getTracker(), hashOffset_,
                                                          digestLength, 2, mode_);
        builder->setDataRaf(aligning);
        // Published last, when the chain is fully linked. A failure further up leaves dataRaf_
        // equal to storage_, which writeReceived reads as having no chain.
        builder_ = std::move(builder);
        dataRaf_ = std::move(aligning);
    } catch (...) {
        metadataExtractionError_ = std::current_exception();
        LOG4CXX_DEBUG(log_, "Could not extract serialization metadata: " << messageOf(metadataExtractionError_));
    }
    // Reached after success and failure alike, so waiters wake in both cases.
    monitor_.notifyAll();
}

// Geometry alone does not end a wait; there must be a builder too, or a reason why none will come.
bool ThexFile::waitDone() const {
    return (params_ && (builder_ || metadataExtractionError_)) || metadataExtractionError_ || downloadFailure_ ||
           closed_;
}

void ThexFile::waitForMetadata() {
    platform::Synchronized s(monitor_);
    bool interrupted = false;
    while (!waitDone()) {
        try {
            monitor_.wait();
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    }
    // The interrupt is restored only after the loop, since a pending one could cut the next wait
    // short over and over.
    if (interrupted) platform::Thread::currentThread()->interrupt();
}

bool ThexFile::waitForMetadata(std::chrono::milliseconds timeout) {
    // Fixed before the monitor is taken, so time spent getting the lock counts against the timeout
    // and early wake-ups do not extend it.
    const auto deadline = platform::Deadline::after(timeout);
    platform::Synchronized s(monitor_);
    bool interrupted = false;
    while (!waitDone() && std::chrono::steady_clock::now() < deadline) {
        try {
            monitor_.waitUntil(deadline);
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    }
    if (interrupted) platform::Thread::currentThread()->interrupt();
    // Asked again rather than assumed, so a result that arrives just at the deadline still counts.
    return waitDone();
}

void ThexFile::setFileSize(int64_t size) {
    platform::Synchronized s(monitor_);
    if (params_) {
        if (params_->getFileSize() == size) return;
        throw platform::IllegalStateException(
            "File size cannot change once hash tree construction has begun. params.getFileSize() = " +
            std::to_string(params_->getFileSize()) + ".  fileSize : " + std::to_string(size) + ".");
    }
    initializeCalculated(size);
}

void ThexFile::initializeCalculated(int64_t size) {
    LOG4CXX_DEBUG(log_, "Setting file size to " << size);
    if (!digest_) throw platform::IllegalStateException("A received tree learns its size from its document");
    // Everything that can fail works on locals, and the members are assigned at the end. A size
    // that is refused on first use leaves the tree uninitialised, and setFileSize may be called
    // again.
    HashTreeParameters params(size, segmentSize_, digest_->getDigestLength());
    auto builder = std::make_shared<HashTreeBuilder>(params, storage_, MessageDigestFactory::getInstance(algorithmName_),
                                                     rootHash_, mode_);
    if (mode_ == ThexConstants::MODE_READ_WRITE)
        builder->setAnnihilationLevels(params.getLevelForSegmentSize(startSegmentSize_) + 1, params.getTreeDepth() - 1);
    // The chain's filters are given a 32-bit length, so a larger segment size is capped instead of
    // wrapping to a negative number.
    const int32_t segment = static_cast<int32_t>(std::min<int64_t>(segmentSize_, INT32_MAX));
    // If setContentRaf came first, the chain is built on the content file straight away; otherwise
    // it stands on the storage file until setContentRaf relinks it.
    auto digestRaf = std::make_shared<DigestRaf>(contentRaf_ ? contentRaf_ : storage_, builder, segment);
    auto aligning = std::make_shared<HashAligningRaf>(digestRaf, params, builder->getTracker(), 0, segment, 2, mode_);
    builder->setDiscardReadHashes(true);
    builder->setDataRaf(aligning);
    params_ = params;
    builder_ = std::move(builder);
    dataRaf_ = std::move(aligning);
    treeEnd_ = params_->getHashCount() * digest_->getDigestLength();
    LOG4CXX_DEBUG(log_, "Initialized thex file");
    monitor_.notifyAll();
}

void ThexFile::reset(const std::string& algorithm, int64_t segmentSize, int64_t fileSize) {
    platform::Synchronized s(monitor_);
    if (mode_ == ThexConstants::MODE_READ_ONLY)
        throw platform::IllegalStateException("A received tree cannot be re-parameterised");
    // The new digest is obtained and checked before the old builder is touched, so an unknown name
    // or a segment of 16 bytes for a 24-byte digest leaves the present tree working.
    auto digest = MessageDigestFactory::getInstance(algorithm);
    if (digest->getDigestLength() > segmentSize)
        throw platform::IllegalArgumentException("Segment size can not be smaller than the digest length");
    // The monitor is held from here until the new chain stands, so a concurrent write sees either
    // the old chain or the new one, not the gap between them.
    if (builder_) builder_->close();
    builder_.reset();
    params_.reset();
    dataRaf_ = storage_;
    digest_ = std::move(digest);
    algorithmName_ = algorithm;
    segmentSize_ = segmentSize;
    initializeCalculated(fileSize);
}

void ThexFile::setContentRaf(std::shared_ptr<io::Raf> content) {
    if (!content) throw platform::NullPointerException("content");
    if (mode_ == ThexConstants::MODE_READ_ONLY)
        throw platform::IllegalStateException("A received tree has no content file");
    // Content lock first, then the tree's own chain lock: the order of a
    // content write.
    const std::shared_ptr<platform::Monitor> contentLock = content->getIoLock();
    platform::Synchronized outer(*contentLock);
    std::shared_ptr<io::Raf> data;
    {
        platform::Synchronized s(monitor_);
        // Storing the content file and fetching the chain in one step closes a gap: a chain built
        // later starts from contentRaf_, and one built earlier is the one relinked below.
        contentRaf_ = content;
        data = dataRaf_;
    }
    auto aligning = std::dynamic_pointer_cast<HashAligningRaf>(data);
    if (!aligning) return;  // no chain yet: it is built on the content file
    // The local pointer keeps this lock alive until it is released, even if relinking gives the
    // chain another one.
    const std::shared_ptr<platform::Monitor> chainLock = aligning->getIoLock();
    platform::Synchronized inner(*chainLock);
    auto digestRaf = std::dynamic_pointer_cast<DigestRaf>(aligning->getLink());
    if (!digestRaf) return;
    digestRaf->setRaf(content);
    aligning->setRaf(digestRaf);
}

std::shared_ptr<io::Raf> ThexFile::getContentRaf() const {
    platform::Synchronized s(monitor_);
    return contentRaf_;
}

// Holds the content lock throughout, so no content write that takes it can land between reading a
// piece and hashing it. Ranges are cut to the file: with size 100000, an unbounded range becomes 0
// to 99999 and is fed as 65536 and then 34464 bytes.
void ThexFile::rehash(const util::RangeSet& ranges) {
    std::shared_ptr<io::Raf> content;
    std::shared_ptr<io::Raf> data;
    int64_t size = 0;
    {
        platform::Synchronized s(monitor_);
        if (!contentRaf_ || !params_) throw platform::IllegalStateException("Nothing to rehash into");
        content = contentRaf_;
        data = dataRaf_;
        size = params_->getFileSize();
    }
    const std::shared_ptr<platform::Monitor> lock = content->getIoLock();
    platform::Synchronized io(*lock);
    std::vector<uint8_t> piece;
    for (const util::Range& r : ranges) {
        const int64_t lo = std::max<int64_t>(r.isMinNegInf() ? 0 : r.getMin(), 0);
        const int64_t hi = std::min<int64_t>(r.isMaxPosInf() ? INT64_MAX : r.getMax(), size - 1);
        for (int64_t p = lo; p <= hi;) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(hi - p + 1, 65536));
            piece.resize(static_cast<size_t>(n));
            // A read may return fewer bytes than asked for, so it repeats until the piece is
            // whole. If the content ends early the call fails, and the pieces already fed stay in
            // the tree.
            for (int32_t done = 0; done < n;) {
                const int32_t got = content->seekAndRead(p + done, piece.data(), done, n - done);
                if (got < 0) throw platform::EOFException("Content ends before " + std::to_string(p + n));
                done += got;
            }
            data->seekAndWrite(p, piece.data(), 0, n);
            p += n;
        }
    }
}

// Also true when extraction failed after the geometry was read, so it does not promise that read
// will succeed.
bool ThexFile::isInitialized() const {
    platform::Synchronized s(monitor_);
    return params_.has_value();
}

HashTreeParameters ThexFile::getParams() const {
    platform::Synchronized s(monitor_);
    if (!params_) throw platform::IllegalStateException("Thex file not initialized");
    return *params_;
}

std::optional<HashTreeParameters> ThexFile::getParamsIfKnown() const {
    platform::Synchronized s(monitor_);
    return params_;
}

std::string ThexFile::getAlgorithm() const {
    platform::Synchronized s(monitor_);
    return digest_ ? digest_->getAlgorithm() : std::string();
}

bool ThexFile::read(std::span<uint8_t> buf, int32_t off, int32_t level, int64_t levelIndex) {
    std::shared_ptr<HashTreeBuilder> builder;
    {
        platform::Synchronized s(monitor_);
        if (!params_)
            throw platform::IllegalStateException(
                "Thex file must be successfully initialized before it can be used to read or write hashes");
        const int32_t length = params_->getDigestSize();
        // Added in 64 bits so that a large off cannot overflow. A 24-byte digest at off 8 needs a
        // buffer of at least 32 bytes.
        if (off < 0 || static_cast<int64_t>(buf.size()) < static_cast<int64_t>(off) + length)
            throw platform::IllegalArgumentException("Expected buffer to have length " + std::to_string(length));
        if (metadataExtractionError_ || !builder_)
            throw platform::IOException("Could not extract serialization metadata");
        if (level < 0 || level >= params_->getTreeDepth() || levelIndex < 0 ||
            levelIndex >= params_->getHashCount(level))
            throw platform::IllegalArgumentException("No node at level " + std::to_string(level) + ", index " +
                                                     std::to_string(levelIndex));
        builder = builder_;
    }
    // Called without the monitor because it may wait for a node, and the write that brings that
    // node needs the monitor to get through.
    return builder->read(level, levelIndex, buf.data(), off);
}

// One unbounded or negative range fails the whole call, and nothing aligned so far is returned. An
// empty set returns before the span is checked, so it passes with any span.
util::RangeSet ThexFile::alignRanges(const util::RangeSet& ranges, int64_t span, int64_t maximum) const {
    util::RangeSet out;
    if (ranges.isEmpty()) return out;
    LOG4CXX_DEBUG(log_, "Aligning ranges by " << span);
    if (span <= 0) throw platform::IllegalArgumentException("Span must be positive");
    for (const util::Range& range : ranges) {
        if (range.isMaxPosInf()) throw platform::IllegalArgumentException("Infinite ranges are not supported");
        if (range.isMinNegInf() || range.getMin() < 0)
            throw platform::IllegalArgumentException("Negative ranges are not supported");
        const util::Range aligned = ThexUtil::alignRange(range, span, maximum);
        if (!(aligned == range)) LOG4CXX_DEBUG(log_, "Aligned " << range.toString() << " to " << aligned.toString());
        out.add(aligned);
    }
    // Both sets are turned into text only when debug logging is on, which spares ordinary calls
    // that work.
    if (log_->isDebugEnabled() && out.toString() != ranges.toString())
        LOG4CXX_DEBUG(log_, "Aligned " << ranges.toString() << " to " << out.toString());
    return out;
}

util::RangeSet ThexFile::alignRanges(const util::RangeSet& ranges, int64_t maximum) const {
    int64_t span;
    {
        platform::Synchronized s(monitor_);
        span = segmentSize_;
    }
    return alignRanges(ranges, span, maximum);
}

// The builder is closed under the monitor, in keeping with the lock order. params_ and builder_
// stay set, so the geometry can still be asked for and a later read reaches the closed builder.
void ThexFile::close() {
    std::shared_ptr<HashTreeBuilder> builder;
    {
        platform::Synchronized s(monitor_);
        if (closed_) return;
        builder = builder_;
        if (builder) builder->close();
        closed_ = true;
        metadataBuf_.reset();
        monitor_.notifyAll();
    }
}

bool ThexFile::isClosed() const {
    platform::Synchronized s(monitor_);
    return closed_;
}

// Both ends are inclusive. A level that starts at node 3 and has 4 nodes of 24 bytes covers 72 to
// 167 in a calculated tree, and 672 to 767 in a received one whose nodes begin at 600.
util::Range ThexFile::getThexRange(int32_t level) const {
    platform::Synchronized s(monitor_);
    if (!params_) throw platform::IllegalStateException("Thex file not initialized");
    const int64_t d = params_->getDigestSize();
    const int64_t start = params_->getLevelOffsets().at(static_cast<size_t>(std::max(level, 0)));
    const int64_t count = params_->getHashCount(level);
    const int64_t shift = mode_ == ThexConstants::MODE_READ_ONLY ? hashOffset_.load() : 0;
    return util::Range(start * d + shift, (start + count) * d - 1 + shift);
}

util::RangeSet ThexFile::getInitialThexRange() { return ThexConstants::INITIAL_RANGES.clone(); }

// Builders receive the root when they are made, so set it before the geometry becomes known; an
// existing builder is not updated.
void ThexFile::setRootHash(std::optional<std::vector<uint8_t>> rootHash) {
    platform::Synchronized s(monitor_);
    rootHash_ = std::move(rootHash);
}

// Read when a builder is set up, so a later change has no effect until reset makes a new one.
void ThexFile::setStartSegmentSize(int64_t startSegmentSize) {
    platform::Synchronized s(monitor_);
    startSegmentSize_ = startSegmentSize;
}

// An existing builder gets the callback at once; a received tree without one picks it up from
// callback_ during extraction.
void ThexFile::setCompareCallback(std::shared_ptr<HashCompareCallback> callback) {
    platform::Synchronized s(monitor_);
    callback_ = callback;
    if (builder_) builder_->setCompareCallback(std::move(callback));
}

// The first failure is kept and later ones are ignored. It ends the waits but does not stop
// writes.
void ThexFile::setDownloadFailure(std::exception_ptr e) {
    platform::Synchronized s(monitor_);
    if (!downloadFailure_) downloadFailure_ = std::move(e);
    monitor_.notifyAll();
}

std::exception_ptr ThexFile::getDownloadFailure() const {
    platform::Synchronized s(monitor_);
    return downloadFailure_;
}

std::shared_ptr<ThexRaf> ThexFile::getThexRaf() const {
    platform::Synchronized s(monitor_);
    return thexRaf_;
}

// reset replaces the chain, so fetch this anew rather than keeping the pointer across a reset.
std::shared_ptr<io::Raf> ThexFile::getDataRaf() const {
    platform::Synchronized s(monitor_);
    return dataRaf_;
}

std::shared_ptr<HashTreeBuilder> ThexFile::getBuilder() const {
    platform::Synchronized s(monitor_);
    return builder_;
}

int32_t ThexFile::getHashOffset() const { return hashOffset_.load(); }

int64_t ThexFile::getSegmentSize() const {
    platform::Synchronized s(monitor_);
    return segmentSize_;
}

int64_t ThexFile::getStartSegmentSize() const {
    platform::Synchronized s(monitor_);
    return startSegmentSize_;
}

// Null before extraction as well as after it succeeds, so null alone does not mean the description
// has been read.
std::exception_ptr ThexFile::getMetadataExtractionError() const {
    platform::Synchronized s(monitor_);
    return metadataExtractionError_;
}

}  // namespace thex
