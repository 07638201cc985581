#include "thex/BufferIndex.h"

#include "thex/IndexedBuffer.h"

#include "platform/Exception.h"

namespace thex {

namespace {

util::SynchronizedRangeBuffer& bufferOf(IndexedBuffer& pool) {
    util::SynchronizedRangeBuffer* buf = pool.getBuf();
    if (buf == nullptr) throw platform::IllegalStateException("Buffer closed");
    return *buf;
}

}  // namespace

void BufferIndex::free() { buf_->release(*this); }

std::span<uint8_t> BufferIndex::getBuf() const { return bufferOf(*buf_).getNioBuf(); }

int32_t BufferIndex::getSize() const { return buf_->getSize(*this); }

util::RangeSet BufferIndex::getWritten() const {
    platform::Synchronized sync(buf_->getLock());
    return bufferOf(*buf_).getWritten(offset_, int64_t{offset_} + getSize() - 1);
}

int32_t BufferIndex::getLength() const {
    platform::Synchronized sync(buf_->getLock());
    if (isFull()) return getSize();
    const util::RangeSet written = getWritten();
    const int64_t size = written.size();
    return size < 0 ? -1 : static_cast<int32_t>(size);
}

bool BufferIndex::isFull() const {
    platform::Synchronized sync(buf_->getLock());
    return bufferOf(*buf_).isWritten(offset_, int64_t{offset_} + getSize() - 1);
}

void BufferIndex::read(int32_t relativeOffset, uint8_t* bytes, int32_t off, int32_t len) const {
    if (len == 0) return;
    platform::Synchronized sync(buf_->getLock());
    if (relativeOffset < 0 || len < 0 || relativeOffset > getSize() - len) {
        throw platform::IndexOutOfBoundsException("Read outside index " + std::to_string(index_));
    }
    bufferOf(*buf_).read(int64_t{offset_} + relativeOffset, bytes, off, len);
}

void BufferIndex::write(int32_t relativeOffset, const uint8_t* bytes, int32_t off, int32_t len) {
    if (len == 0) return;
    platform::Synchronized sync(buf_->getLock());
    if (relativeOffset < 0 || len < 0 || relativeOffset > getSize() - len) {
        throw platform::IndexOutOfBoundsException("Write outside index " + std::to_string(index_));
    }
    bufferOf(*buf_).write(int64_t{offset_} + relativeOffset, bytes, off, len);
}

void BufferIndex::setWritten() {
    platform::Synchronized sync(buf_->getLock());
    bufferOf(*buf_).setWritten(offset_, int64_t{offset_} + getSize() - 1);
}

std::string BufferIndex::toString() const {
    platform::Synchronized sync(buf_->getLock());
    std::string written = buf_->getBuf() ? getWritten().toString() : "";
    return std::to_string(index_) + ":" + std::to_string(pos_) + ":" + written + ":" +
           (buf_->getBuf() && isFull() ? "true" : "false");
}

}  // namespace thex
