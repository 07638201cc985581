// The header form of any range is either written or refused with the
// invalid-argument failure; a written non-suffix form reads back as the range.

#include "FuzzSupport.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <string>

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

    std::string field = "bytes=";
    try {
        net::HttpHeadersParser::toRawRangeField(range, field);
    } catch (const platform::IllegalArgumentException&) {
        return 0;
    }
    if (!range.isMinNegInf() && range.getMin() >= 0) {
        const util::RangeSet back = net::HttpHeadersParser::parseRangeRequest(field);
        fuzzsupport::check(back.getRangeCount() == 1 && back.getFirst() == range, "header form does not read back",
                           field);
    }
    return 0;
}
