// applyFileSize gets ranges from requests and sizes from responses: any pair
// gives a range inside the file, none, the range unchanged for an unknown
// size, or the invalid-argument failure for a suffix range that does not end
// at a negative position.

#include "FuzzSupport.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "util/Range.h"

#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t flags = input.byte();
    int64_t min = input.position();
    int64_t max = input.position();
    if (min > max) std::swap(min, max);
    // Unbounded ends are made the way the engine makes them.
    const util::Range range = (flags & 3) == 3 ? util::Range(true, true)
                              : (flags & 1)    ? util::Range(true, max)
                              : (flags & 2)    ? util::Range(min, true)
                                               : util::Range(min, max);
    const int64_t fileSize = input.position();

    std::optional<util::Range> result;
    try {
        result = net::HttpHeadersParser::applyFileSize(range, fileSize);
    } catch (const platform::IllegalArgumentException&) {
        const bool suffix = range.isMinNegInf() || range.getMin() < 0;
        fuzzsupport::check(suffix && fileSize > 0, "refused a range that is not a suffix", range.toString());
        return 0;
    }
    if (fileSize < 0) {
        fuzzsupport::check(result == range, "unknown size changed the range", range.toString());
    } else if (result) {
        fuzzsupport::check(!result->isMinNegInf() && !result->isMaxPosInf(), "unbounded result", result->toString());
        fuzzsupport::check(result->getMin() >= 0 && result->getMax() <= fileSize - 1, "result outside the file",
                           result->toString());
    }
    return 0;
}
