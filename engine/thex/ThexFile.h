#pragma once
// One hash tree of one download, kept in a temporary storage file with the
// filter chain and the builder that fill it. Two kinds:
// - a calculated tree (mode read/write): built from the downloaded content;
//   it learns its geometry when the content size is set (setFileSize);
// - a received tree (mode read-only): a downloaded tree document. Its first
//   1024 bytes are gathered in memory; once they are all in, the document's
//   description is read from them (a DIME message with an XML record, then
//   the record of the serialised nodes), and from then on the nodes stream
//   through the chain into the builder, which checks them against each other
//   and the expected root.
//
// Writes arrive through the tree's ThexRaf; a write into a received tree may
// cover the end of the first kilobyte: its first part completes the gathered
// bytes and, once the description is read, the rest goes on as tree bytes,
// so a document that arrives in large writes (one plain answer) is read as
// well as one fetched first kilobyte first. Bytes before the serialised tree
// and after its last node are not nodes and are not handed on.
//
// Locks, outer first: the storage chain's io lock (writes), the tree file's
// monitor, then the builder's locks. Nothing is written into the chain and no
// callback runs while the tree file's monitor is held.

#include "thex/HashCompareCallback.h"
#include "thex/HashTreeBuilder.h"
#include "thex/HashTreeParameters.h"
#include "thex/MessageDigest.h"
#include "io/Raf.h"
#include "util/Range.h"
#include "util/RangeBuffer.h"
#include "util/RangeSet.h"

#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace thex {

class ThexRaf;

class ThexFile {
public:
    static constexpr int32_t METADATA_SIZE = 1024;

    // Receives bytes from the ThexRaf (see above). A received tree whose
    // description could not be read fails the write that completed the first
    // kilobyte, and every later one before the geometry is known, with
    // platform::IllegalStateException "Failed to extract serialization
    // metadata: " + the failure's message.
    void write(int64_t pos, const uint8_t* buf, int32_t off, int32_t len);
    // A calculated tree's content size: fixes the geometry and builds the
    // chain. The same size again does nothing; another fails with
    // platform::IllegalStateException.
    void setFileSize(int64_t size);
    // Reads the description from the gathered first kilobyte; every failure
    // is recorded (getMetadataExtractionError), none is raised, except
    // platform::IllegalStateException "Metadata buffer is null" / "Metadata
    // buffer is not full".
    void extractMetadata();
    // Until the geometry is known, the description failed, the download of
    // the document failed or the file was closed. Interrupts do not end it.
    void waitForMetadata();
    // The same for at most the timeout; true when the wait ended for one of
    // those reasons.
    bool waitForMetadata(std::chrono::milliseconds timeout);
    bool isInitialized() const;
    // platform::IllegalStateException "Thex file not initialized".
    HashTreeParameters getParams() const;
    std::optional<HashTreeParameters> getParamsIfKnown() const;
    // The digest's name ("Tiger"); empty while a received tree has none.
    std::string getAlgorithm() const;

    // Copies one node into buf at off, waiting until it is stored (and, for
    // a received tree, verified). false when the tree was closed first.
    // platform::IllegalStateException "Thex file must be successfully
    // initialized before it can be used to read or write hashes",
    // platform::IllegalArgumentException "Expected buffer to have length " +
    // digest length, platform::IOException "Could not extract serialization
    // metadata".
    bool read(std::span<uint8_t> buf, int32_t off, int32_t level, int64_t levelIndex);

    // Widens every range to whole spans, ends capped at maximum (none when
    // negative). platform::IllegalArgumentException "Infinite ranges are not
    // supported", "Negative ranges are not supported", "min cannot be greater
    // than max".
    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t span, int64_t maximum) const;
    // With the tree's segment size as span.
    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t maximum) const;

    // Drops the builder's nodes, ends every wait. Closing again does nothing.
    void close();
    bool isClosed() const;

    // The bytes of the tree file (document positions for a received tree)
    // that hold every node of the level.
    util::Range getThexRange(int32_t level) const;
    static util::RangeSet getInitialThexRange();

    // Re-parameterises a calculated tree with another digest, segment size
    // or file size: the builder and chain are made anew and the nodes are
    // computed again from the content as it is read or written.
    void reset(const std::string& algorithm, int64_t segmentSize, int64_t fileSize);

    // A calculated tree's content file: the file below its ThexRaf once the
    // tree is part of a download's chain. Nodes that must be computed again
    // (after a reset, or a node asked for that is no longer in memory) are
    // computed from the content read back from there, not from the tree's
    // own storage. The tree's chain then shares the content file's io lock,
    // so that content writes (which hold that lock and then write into the
    // tree) and re-reads take the locks in one order. Caller holds no
    // tree-file lock. platform::IllegalStateException for a received tree.
    void setContentRaf(std::shared_ptr<io::Raf> content);
    std::shared_ptr<io::Raf> getContentRaf() const;
    // Feeds the given content ranges, read back from the content file, into
    // the tree as if they had just been written (after a reset, the bytes
    // already downloaded). Hold the content file's io lock across reset and
    // rehash so that no write in between is hashed twice or missed.
    // platform::IllegalStateException without a content file or geometry.
    void rehash(const util::RangeSet& ranges);

    void setRootHash(std::optional<std::vector<uint8_t>> rootHash);
    void setStartSegmentSize(int64_t startSegmentSize);
    void setCompareCallback(std::shared_ptr<HashCompareCallback> callback);
    // Ends the wait for the description: the document will not arrive.
    void setDownloadFailure(std::exception_ptr e);

    std::shared_ptr<ThexRaf> getThexRaf() const;
    // The top of the chain (the storage file until the geometry is known).
    std::shared_ptr<io::Raf> getDataRaf() const;
    std::shared_ptr<io::Raf> getStorageRaf() const { return storage_; }
    std::shared_ptr<HashTreeBuilder> getBuilder() const;
    int32_t getHashOffset() const;
    int32_t getMode() const { return mode_; }
    int64_t getSegmentSize() const;
    int64_t getStartSegmentSize() const;
    std::exception_ptr getMetadataExtractionError() const;
    // Why the document will not arrive (setDownloadFailure), or none.
    std::exception_ptr getDownloadFailure() const;
    platform::Monitor& getMonitor() const { return monitor_; }

private:
    friend class ThexFileFactory;

    ThexFile(std::shared_ptr<io::Raf> storage, std::unique_ptr<MessageDigest> digest, std::string algorithmName,
             int64_t segmentSize, int32_t mode);

    // Caller holds the monitor.
    void initializeCalculated(int64_t size);
    void writeReceived(int64_t pos, const uint8_t* buf, int32_t off, int32_t len);
    static void sendClipped(io::Raf& chain, int64_t from, int64_t to, int64_t pos, const uint8_t* buf, int32_t off,
                            int32_t len);
    bool waitDone() const;

    mutable platform::Monitor monitor_;
    const std::shared_ptr<io::Raf> storage_;
    std::shared_ptr<ThexRaf> thexRaf_;
    std::unique_ptr<MessageDigest> digest_;
    std::string algorithmName_;
    std::shared_ptr<io::Raf> dataRaf_;
    std::shared_ptr<io::Raf> contentRaf_;
    int64_t segmentSize_;
    std::shared_ptr<HashCompareCallback> callback_;
    int64_t startSegmentSize_ = 65536;
    std::optional<HashTreeParameters> params_;
    std::optional<std::vector<uint8_t>> rootHash_;
    const int32_t mode_;
    std::unique_ptr<util::RangeBuffer> metadataBuf_;
    // Bytes past the first kilobyte that came before the description was
    // read; they wait in the storage file.
    util::RangeSet earlyBytes_;
    std::exception_ptr metadataExtractionError_;
    std::exception_ptr downloadFailure_;
    std::shared_ptr<HashTreeBuilder> builder_;
    // Read without the monitor by the compare callbacks, which run under
    // the builder's locks.
    std::atomic<int32_t> hashOffset_{0};
    // Document positions of the serialised tree: [hashOffset_, treeEnd_).
    int64_t treeEnd_ = 0;
    bool closed_ = false;
    bool warningLogged_ = false;
    log4cxx::LoggerPtr log_;
};

}  // namespace thex
