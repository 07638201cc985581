#pragma once
// A RangeBuffer whose every operation holds the buffer's own monitor, for a
// buffer that several threads fill and read: a reader never sees a write
// marked before its bytes are copied, as copy and mark happen under one hold.

#include "util/RangeBuffer.h"

#include "platform/Monitor.h"

namespace util {

class SynchronizedRangeBuffer : public RangeBuffer {
public:
    explicit SynchronizedRangeBuffer(const Range& range) : RangeBuffer(range) {}
    // The old buffer, synchronised or not, is read under its own rules.
    SynchronizedRangeBuffer(const RangeBuffer* old, const Range& range) : RangeBuffer(old, range) {}

    void write(int64_t pos, const uint8_t* bytes, int32_t off, int32_t len) override;
    void read(int64_t pos, uint8_t* bytes, int32_t off, int32_t len) const override;
    void setWritten(int64_t min, int64_t max) override;
    void clear(int64_t min, int64_t max) override;
    bool isWritten(int64_t min, int64_t max) const override;
    bool isFull() const override;
    RangeSet getWritten(int64_t min, int64_t max) const override;
    std::unique_ptr<platform::InputStream> getInputStream() const override;
    std::string toString() const override;

    // The buffer's monitor, for callers that combine several operations.
    platform::Monitor& getMonitor() const { return monitor_; }

protected:
    void copyInto(RangeBuffer& target) const override;

private:
    mutable platform::Monitor monitor_;
};

}  // namespace util
