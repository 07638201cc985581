#pragma once
// Before each read, tells its schedulable which bytes the read will cover, so
// that an on-demand download fetches them before the reader blocks on them.
// Bytes this stream has already asked for are not asked for again; a
// sequential reader therefore costs one call per read and its record of
// scheduled bytes stays a single range.

#include "io/BetterFilterInputStream.h"
#include "io/ByteSchedulable.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace io {

class SchedulingInputStream : public BetterFilterInputStream, public ByteSchedulable {
public:
    // The schedulable is kept alive by the stream but never closed by it;
    // platform::NullPointerException when either argument is missing.
    SchedulingInputStream(std::shared_ptr<platform::InputStream> in,
                          std::shared_ptr<ByteSchedulable> bs);

    using BetterFilterInputStream::read;
    // Schedules [pos, pos + len - 1] unless this stream scheduled all of it
    // before, then reads.
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    // Forwards and advances the position; schedules nothing.
    int64_t skip(int64_t n) override;

    // Records the range as scheduled, then passes it to the schedulable.
    void schedule(const util::Range& range) override;
    // Each range in turn, as schedule(Range).
    void schedule(const std::vector<util::Range>& ranges) override;
    void schedule(const util::RangeSet& ranges) override;

    // Position of the next byte of the inner stream.
    int64_t getPos() const { return pos_; }
    const util::RangeSet& getUniqueScheduled() const { return uniqueScheduled_; }

private:
    int64_t pos_ = 0;
    std::shared_ptr<ByteSchedulable> bs_;
    util::RangeSet uniqueScheduled_;
};

}  // namespace io
