#pragma once
// Something that can be asked to fetch bytes soon: a download, or a stream
// that passes the request on to one. The calls only announce interest; they
// must not wait for the bytes.

#include "util/Range.h"
#include "util/RangeSet.h"

#include <vector>

namespace io {

class ByteSchedulable {
public:
    virtual ~ByteSchedulable() = default;

    virtual void schedule(const std::vector<util::Range>& ranges) = 0;
    virtual void schedule(const util::RangeSet& ranges) = 0;
    virtual void schedule(const util::Range& range) = 0;
};

}  // namespace io
