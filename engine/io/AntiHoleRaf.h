#pragma once
// A decorator that keeps out-of-order writes from leaving holes in a file.
//
// A write that starts well past the end of the file beneath (4096 bytes or
// more) is held in memory, ordered by position, until the file has grown up
// to it, until too much is held, or until the file is made read-only,
// resized or closed. Readers see the file as if every write had reached the
// disk: held bytes are read from memory and the gap before them reads as
// zeros.
//
// Memory is bounded: the bytes held never exceed maxBufferSize, also while a
// write is being taken in. A write that cannot be held within the limit goes
// to the file in position order with the held bytes below it.
//
// Every operation runs under the chain's io lock; the held writes and the
// sizes are touched only under it. The one exception is the read of
// committed bytes that are on disk: the lock is held only to find out that
// they are, the read itself runs without it.

#include "io/FilterRaf.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace io {

class AntiHoleRaf : public FilterRaf {
public:
    // A write started less than this many bytes past the end on disk goes
    // straight to the file (leaving a small gap rather than holding it).
    static constexpr int64_t MAX_GAP = 4096;

    // One held write: a private copy of its bytes and its position.
    class PositionBuffer {
    public:
        PositionBuffer(int64_t pos, std::vector<uint8_t> buf) : buf_(std::move(buf)), pos_(pos) {}
        int64_t getPos() const { return pos_; }
        int32_t size() const { return static_cast<int32_t>(buf_.size()); }
        // Exclusive.
        int64_t end() const { return pos_ + size(); }
        uint8_t* data() { return buf_.data(); }
        const uint8_t* data() const { return buf_.data(); }
        // Held writes are told apart by their position alone.
        bool operator==(const PositionBuffer& other) const { return pos_ == other.pos_; }
        auto operator<=>(const PositionBuffer& other) const { return pos_ <=> other.pos_; }
        int32_t hashCode() const { return static_cast<int32_t>(static_cast<uint32_t>(pos_)); }
        // "PositionBuffer[pos=<pos>]"
        std::string toString() const;

    private:
        std::vector<uint8_t> buf_;
        int64_t pos_;
    };

    // platform::IllegalArgumentException "maxBufferSize <= 0" unless it is
    // positive.
    AntiHoleRaf(std::shared_ptr<Raf> raf, int32_t maxBufferSize);

    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // Never crosses from the file into held bytes, from one held write into
    // the next, or from a gap into a held write; callers read on.
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // Bytes that are on disk are read through the link's own
    // seekAndReadCommitted after the io lock is let go; held bytes and gaps
    // as seekAndRead does.
    int32_t seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // The link's, for bytes that are all on disk; none for held bytes and
    // gaps.
    HeldDescriptor committedFile(int64_t pos, int64_t len) override;
    // Always platform::IOException "unsupported operation".
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // The larger of the end of the furthest accepted write and the end on disk.
    int64_t length() override;
    // The following write everything held first. After setLength both sizes
    // are the new length.
    void setLength(int64_t newLength) override;
    void setReadOnly() override;
    // The link is closed even when writing the held bytes fails; that
    // failure is then raised after the close.
    void close() override;

    // Bytes held right now (diagnostics and tests).
    int32_t getBufferSize();
    // Writes held right now.
    int32_t getBufferCount();

private:
    // The end on disk, fetched from the link on first need. Caller holds the
    // io lock.
    int64_t getDiskFileSize();
    // Writes the lowest held write through the link and drops it.
    void flushFirst();
    // flushFirst until nothing is held.
    void flush();
    // Writes straight through the link and raises the sizes.
    void writeThrough(int64_t pos, const uint8_t* b, int32_t off, int32_t len);
    // Takes the write in (later bytes win over held ones they overlap) and
    // flushes from the lowest position while it would not fit.
    void addBuffer(int64_t pos, const uint8_t* b, int32_t off, int32_t len);

    // All under the io lock.
    int32_t bufferSize_ = 0;
    int64_t diskFileSize_ = -1;
    int64_t totalFileSize_ = -1;
    const int32_t maxBufferSize_;
    // By position; never overlapping.
    std::map<int64_t, PositionBuffer> buffers_;
};

}  // namespace io
