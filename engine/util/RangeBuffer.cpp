/*
 * Keeps a byte window of a file in buf_ and, apart from it, the set of filled positions in
 * written_. write() checks, copies and then marks; read() and getInputStream() consult the marks
 * before they hand out bytes. Window offsets are the file position minus the start of the range.
 * The marks can also change without any byte moving, through setWritten() and clear().
 */
#include "util/RangeBuffer.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <algorithm>
#include <cstring>

namespace util {

namespace {

void checkOrder(int64_t min, int64_t max) {
    if (min > max) throw platform::IllegalArgumentException("min cannot be greater than max");
}

// Runs before checkBounds(), which relies on len not being negative. A null array passes only with
// a length of 0.
void checkArray(const void* bytes, int32_t off, int32_t len) {
    if (off < 0 || len < 0)
        throw platform::IndexOutOfBoundsException("off=" + std::to_string(off) + ",len=" + std::to_string(len));
    if (bytes == nullptr && len > 0) throw platform::NullPointerException("bytes");
}

}  // namespace

const Range& RangeBuffer::checked(const Range& range) {
    // The unbounded ends are refused first, because size() returns -1 for them and would pass the
    // length test below.
    if (range.isMaxPosInf()) throw platform::IllegalArgumentException("Infinite range is not allowed by RangeBuffer");
    if (range.isMinNegInf() || range.getMin() < 0)
        throw platform::IllegalArgumentException("Negative range is not allowed by RangeBuffer");
    if (range.size() > INT32_MAX)
        throw platform::IllegalArgumentException("Range " + range.toString() + " is too large. " +
                                                 "Must fit inside an integer");
    return range;
}

// range_ is declared before buf_, so a refused range throws before its size is used as an
// allocation length. nioBuf_ is a view of buf_ and holds only while that vector is not resized.
RangeBuffer::RangeBuffer(const Range& range)
    : range_(checked(range)), buf_(static_cast<size_t>(range.size()), 0), nioBuf_(buf_) {}

RangeBuffer::RangeBuffer(const RangeBuffer* old, const Range& range) : RangeBuffer(range) {
    if (old == nullptr) return;
    const Range& from = old->range_;
    if (from.size() > range_.size())
        throw platform::IllegalArgumentException("Cannot construct a copy smaller than existing object");
    // Bytes keep their file positions, as their written marks do; a window
    // that is long enough but shifted would put them at the wrong places.
    if (!range_.contains(from.getMin(), from.getMax()))
        throw platform::IllegalArgumentException("Range " + range_.toString() + " does not contain " +
                                                 from.toString());
    old->copyInto(*this);
}

void RangeBuffer::copyInto(RangeBuffer& target) const {
    // A window 100-199 copied into 50-249 lands at offset 50. The offset cannot be negative, since
    // the target's range must contain ours.
    std::memcpy(target.buf_.data() + (range_.getMin() - target.range_.getMin()), buf_.data(), buf_.size());
    target.written_.add(written_);
}

void RangeBuffer::checkBounds(int64_t pos, int32_t len, const char* what) const {
    // Compared as offsets into the window: pos - min cannot overflow once
    // pos >= min >= 0, while pos + len - 1 could.
    const int64_t windowLength = range_.getMax() - range_.getMin() + 1;
    // For the window 100-199, pos 150 with len 50 compares 50 > 50 and passes; len 51 compares 50
    // > 49 and throws.
    if (pos < range_.getMin() || pos - range_.getMin() > windowLength - len)
        throw platform::IllegalArgumentException(std::string("RangeBuffer ") + what + " expected to be in range " +
                                                 range_.toString());
}

void RangeBuffer::write(int64_t pos, const uint8_t* bytes, int32_t off, int32_t len) {
    checkArray(bytes, off, len);
    checkBounds(pos, len, "write");
    // A write of nothing would mark [pos, pos - 1].
    if (len == 0) checkOrder(pos, pos - 1);
    std::memcpy(buf_.data() + (pos - range_.getMin()), bytes + off, static_cast<size_t>(len));
    // Marking follows the copy, so the marks never run ahead of the bytes within this call.
    written_.add(pos, pos + len - 1);
}

void RangeBuffer::read(int64_t pos, uint8_t* bytes, int32_t off, int32_t len) const {
    checkArray(bytes, off, len);
    checkBounds(pos, len, "read");
    if (len == 0) return;
    if (!isWritten(pos, pos + len - 1))
        throw platform::IllegalArgumentException("Range " + std::to_string(pos) + "-" + std::to_string(pos + len - 1) +
                                                 " not written yet");
    std::memcpy(bytes + off, buf_.data() + (pos - range_.getMin()), static_cast<size_t>(len));
}

void RangeBuffer::setWritten(int64_t min, int64_t max) { written_.add(min, max); }

void RangeBuffer::clear(int64_t min, int64_t max) {
    checkOrder(min, max);
    written_.remove(min, max);
}

bool RangeBuffer::isWritten(int64_t min, int64_t max) const {
    // The set merges ranges that touch, so a stretch written in several adjacent pieces still lies
    // in one range.
    checkOrder(min, max);
    return written_.contains(min, max);
}

bool RangeBuffer::isFull() const {
    // setWritten takes positions outside the window too, so counting the
    // written positions could report a window full that still has holes.
    return written_.contains(range_.getMin(), range_.getMax());
}

RangeSet RangeBuffer::getWritten(int64_t min, int64_t max) const {
    checkOrder(min, max);
    return written_.intersect(RangeSet(Range(min, max)));
}

std::unique_ptr<platform::InputStream> RangeBuffer::getInputStream() const {
    if (!isFull()) throw platform::IllegalArgumentException("RangeBuffer not filled, cannot provide stream");
    return std::make_unique<platform::ByteArrayInputStream>(buf_);
}

std::string RangeBuffer::toString() const { return "RangeBuffer:" + range_.toString() + ":" + written_.toString(); }

}  // namespace util
