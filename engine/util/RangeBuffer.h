#pragma once
// An in-memory window over one finite byte range of a file: a byte array as
// long as the range, addressed by absolute file position, and the set of
// positions written so far. Readers can ask whether a stretch has been
// written, read only written bytes, and get a stream over the window once
// every byte is present.
//
// Not thread-safe: SynchronizedRangeBuffer is the variant that serialises
// every operation on its own monitor.

#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {
class InputStream;
}

namespace util {

class RangeBuffer {
public:
    // Fails with platform::IllegalArgumentException, checked in this order:
    // "Infinite range is not allowed by RangeBuffer" (unbounded above),
    // "Negative range is not allowed by RangeBuffer" (starts below 0),
    // "Range <range> is too large. Must fit inside an integer" (longer than
    // 2147483647 positions).
    explicit RangeBuffer(const Range& range);
    // A new window that takes over an old buffer's bytes and written marks,
    // each at its own file position. The new range must contain the old one:
    // "Cannot construct a copy smaller than existing object" when it is
    // shorter, "Range <new> does not contain <old>" when it is shifted.
    // A null old buffer gives an empty window.
    RangeBuffer(const RangeBuffer* old, const Range& range);
    virtual ~RangeBuffer() = default;
    RangeBuffer(const RangeBuffer&) = delete;
    RangeBuffer& operator=(const RangeBuffer&) = delete;

    // Copies bytes[off, off + len) to the window at pos, then marks
    // [pos, pos + len - 1] written. "RangeBuffer write expected to be in
    // range <range>" outside the window; a write of nothing fails with
    // "min cannot be greater than max". A negative off or len fails with
    // platform::IndexOutOfBoundsException.
    virtual void write(int64_t pos, const uint8_t* bytes, int32_t off, int32_t len);
    // Copies the window at pos to bytes[off, off + len). "RangeBuffer read
    // expected to be in range <range>" outside the window, "Range <pos>-<end>
    // not written yet" when a byte of it is missing. Reading nothing succeeds.
    virtual void read(int64_t pos, uint8_t* bytes, int32_t off, int32_t len) const;

    // Marks [min, max] written without copying; positions outside the window
    // are kept in the set but never make the window full.
    virtual void setWritten(int64_t min, int64_t max);
    // Unmarks [min, max]; the bytes stay. min > max: "min cannot be greater than max".
    virtual void clear(int64_t min, int64_t max);
    // [min, max] lies inside one written range. min > max: "min cannot be greater than max".
    virtual bool isWritten(int64_t min, int64_t max) const;
    // Every position of the window is written.
    virtual bool isFull() const;
    // The written positions within [min, max]. min > max: "min cannot be greater than max".
    virtual RangeSet getWritten(int64_t min, int64_t max) const;
    // A stream over a copy of the whole window; "RangeBuffer not filled,
    // cannot provide stream" (platform::IllegalArgumentException) before it is full.
    virtual std::unique_ptr<platform::InputStream> getInputStream() const;
    // "RangeBuffer:" + range + ":" + written set.
    virtual std::string toString() const;

    const Range& getRange() const { return range_; }
    // The window's storage, for callers that work on the bytes directly.
    // It bypasses the written marks and, in the synchronised variant, the
    // monitor: such callers coordinate themselves.
    std::span<uint8_t> getNioBuf() { return nioBuf_; }

protected:
    // Copies this buffer's bytes into the window of a buffer whose range
    // contains ours, and adds our written marks to its set.
    virtual void copyInto(RangeBuffer& target) const;

private:
    static const Range& checked(const Range& range);
    void checkBounds(int64_t pos, int32_t len, const char* what) const;

    Range range_;
    RangeSet written_;
    std::vector<uint8_t> buf_;
    std::span<uint8_t> nioBuf_;
};

}  // namespace util
