#include "io/AntiHoleRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

namespace io {

namespace {

void checkRequest(const void* b, int32_t off, int32_t len) {
    if (off < 0 || len < 0)
        throw platform::IndexOutOfBoundsException("off=" + std::to_string(off) + ",len=" + std::to_string(len));
    if (len > 0 && b == nullptr) throw platform::NullPointerException("b");
}

}  // namespace

std::string AntiHoleRaf::PositionBuffer::toString() const { return "PositionBuffer[pos=" + std::to_string(pos_) + "]"; }

AntiHoleRaf::AntiHoleRaf(std::shared_ptr<Raf> raf, int32_t maxBufferSize)
    : FilterRaf(std::move(raf)), maxBufferSize_(maxBufferSize) {
    if (maxBufferSize <= 0) throw platform::IllegalArgumentException("maxBufferSize <= 0");
}

int64_t AntiHoleRaf::getDiskFileSize() {
    IoLockGuard g(*this);
    if (diskFileSize_ < 0) diskFileSize_ = link()->length();
    return diskFileSize_;
}

void AntiHoleRaf::writeThrough(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    const int64_t disk = getDiskFileSize();
    setIoOccured();
    link()->seekAndWrite(pos, b, off, len);
    const int64_t end = pos + len;
    diskFileSize_ = std::max(disk, end);
    totalFileSize_ = std::max(totalFileSize_, end);
}

void AntiHoleRaf::flushFirst() {
    auto first = buffers_.begin();
    const PositionBuffer& pb = first->second;
    const int64_t disk = getDiskFileSize();
    setIoOccured();
    // On failure the buffer stays held; the ones before it are written.
    link()->seekAndWrite(pb.getPos(), pb.data(), 0, pb.size());
    diskFileSize_ = std::max(disk, pb.end());
    bufferSize_ -= pb.size();
    buffers_.erase(first);
}

void AntiHoleRaf::flush() {
    while (!buffers_.empty()) flushFirst();
}

void AntiHoleRaf::addBuffer(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    const int64_t writeEnd = pos + len;
    int64_t t = pos;
    int32_t r = len;
    int32_t o = off;

    auto it = buffers_.lower_bound(pos);
    if (it != buffers_.begin()) {
        auto before = std::prev(it);
        if (before->second.end() > pos) it = before;
    }
    while (it != buffers_.end() && it->first < writeEnd && r > 0) {
        PositionBuffer& pb = it->second;
        if (pb.getPos() < t) {
            // Overlaps the start of the write: the write's bytes replace its tail.
            const auto n = static_cast<int32_t>(std::min<int64_t>(pb.end() - t, r));
            std::memcpy(pb.data() + (t - pb.getPos()), b + o, static_cast<size_t>(n));
            t += n;
            o += n;
            r -= n;
            ++it;
        } else {
            const auto n = static_cast<int32_t>(std::min<int64_t>(t + r - pb.getPos(), pb.size()));
            if (n == pb.size()) {
                // Covered entirely: the new buffer will hold these bytes.
                bufferSize_ -= pb.size();
                it = buffers_.erase(it);
            } else {
                // The write ends inside it: its head takes the write's last bytes.
                std::memcpy(pb.data(), b + o + (pb.getPos() - t), static_cast<size_t>(n));
                r -= n;
                ++it;
            }
        }
    }
    if (r < 1) return;

    // Make room before copying, lowest position first, so that the bytes
    // held never exceed the limit. When what is left of the new write is
    // the lowest, it goes to the file straight from the caller's array.
    while (static_cast<int64_t>(bufferSize_) + r > maxBufferSize_) {
        if (buffers_.empty() || t < buffers_.begin()->first) {
            writeThrough(t, b, o, r);
            return;
        }
        flushFirst();
    }
    std::vector<uint8_t> copy(b + o, b + o + r);
    buffers_.emplace(t, PositionBuffer(t, std::move(copy)));
    bufferSize_ += r;
    totalFileSize_ = std::max(totalFileSize_, t + r);
}

void AntiHoleRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    checkRequest(b, off, len);
    if (pos > INT64_MAX - len) throw platform::IOException("Write beyond the largest position: " + std::to_string(pos));
    const int64_t disk = getDiskFileSize();
    const int64_t end = pos + len;
    if (pos < disk + MAX_GAP && (end <= disk || buffers_.empty() || end <= buffers_.begin()->first)) {
        writeThrough(pos, b, off, len);
    } else {
        addBuffer(pos, b, off, len);
    }
    // Also after a straight write: a write that brings the file close to the
    // first held write takes that one (and any that follow closely) to disk,
    // rather than leaving it in memory until the file is closed.
    while (!buffers_.empty() &&
           (bufferSize_ > maxBufferSize_ || buffers_.begin()->first < getDiskFileSize() + MAX_GAP)) {
        flushFirst();
    }
}

int32_t AntiHoleRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    if (getMode() == "r") {
        setIoOccured();
        return link()->seekAndRead(pos, b, off, len);
    }
    checkRequest(b, off, len);
    if (len == 0) return 0;
    const int64_t disk = getDiskFileSize();
    if (pos < disk) {
        setIoOccured();
        return link()->seekAndRead(pos, b, off, static_cast<int32_t>(std::min<int64_t>(len, disk - pos)));
    }
    auto after = buffers_.upper_bound(pos);
    if (after != buffers_.begin()) {
        const PositionBuffer& pb = std::prev(after)->second;
        if (pb.end() > pos) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(len, pb.end() - pos));
            std::memcpy(b + off, pb.data() + (pos - pb.getPos()), static_cast<size_t>(n));
            return n;
        }
    }
    if (after != buffers_.end()) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(len, after->first - pos));
        std::memset(b + off, 0, static_cast<size_t>(n));
        return n;
    }
    return -1;
}

int32_t AntiHoleRaf::seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    std::shared_ptr<Raf> below;
    {
        IoLockGuard g(*this);
        if (getMode() != "r") {
            checkRequest(b, off, len);
            if (len == 0) return 0;
            const int64_t disk = getDiskFileSize();
            if (pos >= disk) return seekAndRead(pos, b, off, len);
            len = static_cast<int32_t>(std::min<int64_t>(len, disk - pos));
        }
        setIoOccured();
        below = link();
    }
    // Committed bytes below the end on disk were written through before they
    // were committed, and nothing writes them again.
    return below->seekAndReadCommitted(pos, b, off, len);
}

Raf::HeldDescriptor AntiHoleRaf::committedFile(int64_t pos, int64_t len) {
    std::shared_ptr<Raf> below;
    {
        IoLockGuard g(*this);
        if (pos < 0 || len < 0) return {};
        if (!isReadOnlyHeld()) {
            // A closed chain names nothing; its size on disk cannot be
            // learnt any more when it was never asked before the close.
            if (diskFileSize_ < 0 && link()->isClosed()) return {};
            if (len > getDiskFileSize() - pos) return {};
        }
        below = link();
    }
    return below->committedFile(pos, len);
}

void AntiHoleRaf::seekAndReadFully(int64_t, uint8_t*, int32_t, int32_t) {
    throw platform::IOException("unsupported operation");
}

int64_t AntiHoleRaf::length() {
    IoLockGuard g(*this);
    return std::max(totalFileSize_, getDiskFileSize());
}

void AntiHoleRaf::setLength(int64_t newLength) {
    IoLockGuard g(*this);
    flush();
    link()->setLength(newLength);
    // Nothing is held now, so both ends are the file's new end.
    diskFileSize_ = newLength;
    totalFileSize_ = newLength;
}

void AntiHoleRaf::setReadOnly() {
    IoLockGuard g(*this);
    flush();
    FilterRaf::setReadOnly();
}

void AntiHoleRaf::close() {
    IoLockGuard g(*this);
    std::exception_ptr flushError;
    try {
        flush();
    } catch (...) {
        flushError = std::current_exception();
    }
    // Closing releases the storage (and lets the members below apply their
    // end-of-life rules) even when held bytes could not be written.
    link()->close();
    if (flushError) std::rethrow_exception(flushError);
}

int32_t AntiHoleRaf::getBufferSize() {
    IoLockGuard g(*this);
    return bufferSize_;
}

int32_t AntiHoleRaf::getBufferCount() {
    IoLockGuard g(*this);
    return static_cast<int32_t>(buffers_.size());
}

}  // namespace io
