/*
 * Each override takes monitor_ and then calls the RangeBuffer version by its qualified name, which
 * bypasses virtual dispatch; an unqualified call would recurse into the override itself. The hold
 * lasts for one call only, so a sequence such as isWritten followed by read is atomic only while
 * the caller holds getMonitor() around both.
 */
#include "util/SynchronizedRangeBuffer.h"

#include "platform/InputStream.h"

namespace util {

void SynchronizedRangeBuffer::write(int64_t pos, const uint8_t* bytes, int32_t off, int32_t len) {
    platform::Synchronized sync(monitor_);
    RangeBuffer::write(pos, bytes, off, len);
}

void SynchronizedRangeBuffer::read(int64_t pos, uint8_t* bytes, int32_t off, int32_t len) const {
    // Re-entrant: the base read calls isWritten, which takes the monitor again.
    platform::Synchronized sync(monitor_);
    RangeBuffer::read(pos, bytes, off, len);
}

void SynchronizedRangeBuffer::setWritten(int64_t min, int64_t max) {
    platform::Synchronized sync(monitor_);
    RangeBuffer::setWritten(min, max);
}

void SynchronizedRangeBuffer::clear(int64_t min, int64_t max) {
    platform::Synchronized sync(monitor_);
    RangeBuffer::clear(min, max);
}

bool SynchronizedRangeBuffer::isWritten(int64_t min, int64_t max) const {
    platform::Synchronized sync(monitor_);
    return RangeBuffer::isWritten(min, max);
}

bool SynchronizedRangeBuffer::isFull() const {
    platform::Synchronized sync(monitor_);
    return RangeBuffer::isFull();
}

RangeSet SynchronizedRangeBuffer::getWritten(int64_t min, int64_t max) const {
    platform::Synchronized sync(monitor_);
    // The returned set is built before sync is destroyed, so it is taken under the monitor, but
    // later writes or clears can outdate it.
    return RangeBuffer::getWritten(min, max);
}

// This hold covers creating the stream and ends on return, before the caller reads from it.
std::unique_ptr<platform::InputStream> SynchronizedRangeBuffer::getInputStream() const {
    platform::Synchronized sync(monitor_);
    return RangeBuffer::getInputStream();
}

std::string SynchronizedRangeBuffer::toString() const {
    platform::Synchronized sync(monitor_);
    return RangeBuffer::toString();
}

void SynchronizedRangeBuffer::copyInto(RangeBuffer& target) const {
    // Locks the source only; nothing here takes a monitor of the target.
    platform::Synchronized sync(monitor_);
    RangeBuffer::copyInto(target);
}

}  // namespace util
