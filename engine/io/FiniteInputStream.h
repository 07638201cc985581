#pragma once
// The first `count` bytes of the inner stream, then the end. A stream that
// ends before count bytes fails with platform::EOFException, so a reader of a
// body of known length never takes a truncated body for a complete one.

#include "io/RangeInputStream.h"

#include <cstdint>
#include <memory>

namespace io {

class FiniteInputStream : public RangeInputStream {
public:
    // platform::IllegalArgumentException("count must be >= 0") for a negative
    // count, before the inner stream is looked at. A count of 0 is an empty
    // stream.
    FiniteInputStream(std::shared_ptr<platform::InputStream> in, int64_t count);
};

}  // namespace io
