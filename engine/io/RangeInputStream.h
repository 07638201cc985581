#pragma once
// Passes on only the bytes of one range of the inner stream, skipping the
// bytes before it. Positions count from where the inner stream stands at
// construction (position 0).
//
// A range unbounded above passes on everything from its first byte to the
// inner stream's end; a bounded range whose bytes the inner stream cannot
// supply fails with platform::EOFException instead of ending quietly, because
// a short range would hand the reader a truncated body as if it were whole.

#include "io/BetterFilterInputStream.h"
#include "io/FileRegionSource.h"
#include "util/Range.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace io {

class RangeInputStream : public BetterFilterInputStream, public FileRegionSource {
public:
    // No range: a stream that is at its end at once. A range unbounded below
    // is refused with platform::IllegalArgumentException.
    RangeInputStream(std::shared_ptr<platform::InputStream> in, std::optional<util::Range> range);

    using BetterFilterInputStream::read;
    // platform::IndexOutOfBoundsException for a negative offset or length.
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;
    // The smaller of the inner stream's available and totalLeft_.
    int32_t available() override;
    // The inner stream's region cut to the range (the gap before it skipped
    // first); platform::EOFException when a bounded range is not all there,
    // as a read would fail. When the inner stream offers none (a running
    // download's reader does not know the file's final length), a bounded
    // range is still offered when its bytes are all committed on disk in the
    // file that the inner stream reads through streams that pass bytes on
    // unchanged (the automatic close, the open-stream count).
    std::optional<Region> takeFileRegion() override;

protected:
    // Moves to the next range, skipping the gap before it with
    // util::FileUtil::skipFully (whose EOFException passes on); false when no
    // range is left.
    bool prepareNextRange();

    // Bytes still to deliver from the current range; 0 before the first
    // range and once a range is used up.
    int64_t currentLeft_ = 0;
    // Bytes still to deliver in all (INT64_MAX for a range unbounded above).
    int64_t totalLeft_ = 0;
    // The range being delivered; none before the first.
    std::optional<util::Range> current_;

private:
    // The range still to come; none once taken or for an empty stream.
    std::optional<util::Range> next_;
};

}  // namespace io
