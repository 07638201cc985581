// Range request values come from any client: they must give a range set or a
// parse failure, and every range of a set must be something the later steps
// (applyFileSize, the header form) can take.

#include "FuzzSupport.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "util/RangeSet.h"

#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    util::RangeSet set;
    try {
        set = net::HttpHeadersParser::parseRangeRequest(value);
    } catch (const platform::ParseException&) {
        return 0;
    }
    for (const util::Range& range : set) {
        fuzzsupport::check(!range.isMinNegInf(), "unbounded start", range.toString());
        const bool suffix = range.getMin() < 0;
        fuzzsupport::check(!suffix || range.getMax() == -1, "suffix range not ending at -1", range.toString());
        for (int64_t fileSize : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{1000}, INT64_MAX}) {
            std::optional<util::Range> applied = net::HttpHeadersParser::applyFileSize(range, fileSize);
            if (applied && fileSize > 0) {
                fuzzsupport::check(applied->getMin() >= 0 && applied->getMax() <= fileSize - 1,
                                   "applied range outside the file", applied->toString());
            }
        }
    }
    const std::string field = net::HttpHeadersParser::toScheduledRangesField(set);
    if (!set.isEmpty()) {
        const util::RangeSet back = net::HttpHeadersParser::parseRangeRequest(field);
        fuzzsupport::check(back == set, "header form does not read back", field);
    }
    return 0;
}
