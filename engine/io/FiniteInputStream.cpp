/*
 * Turns a byte count into the inclusive range handed to the base class, with no range at all for
 * zero.
 */
#include "io/FiniteInputStream.h"

#include "platform/Exception.h"

#include <optional>

namespace io {

namespace {
std::optional<util::Range> firstBytes(int64_t count) {
    if (count < 0) throw platform::IllegalArgumentException("count must be >= 0");
    if (count == 0) return std::nullopt;
    // A count of 5 gives 0 to 4.
    return util::Range(0, count - 1);
}
}  // namespace

FiniteInputStream::FiniteInputStream(std::shared_ptr<platform::InputStream> in, int64_t count)
    : RangeInputStream(std::move(in), firstBytes(count)) {}

}  // namespace io
