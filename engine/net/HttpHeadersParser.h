#pragma once
// Typed readers of the header values that byte-range downloading depends on:
// the ranges a request asks for (Range), the range and total length a
// response carries (Content-Range, Content-Length), Last-Modified,
// Retry-After and Content-MD5; and the way back from ranges to header text.
//
// Suffix ranges: a range whose start is negative or unbounded and whose end
// is negative counts from the end of the file, -1 being the last byte, until
// applyFileSize turns it into absolute positions.
//
// Header values are outside input: no value makes these operations overflow,
// and a value that cannot be read reports an unknown result (-1 or none)
// rather than failing, except where a failure is named below.

#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace net {

class HttpHeaders;

class HttpHeadersParser {
public:
    // platform::NullPointerException when hh is missing.
    explicit HttpHeadersParser(std::shared_ptr<const HttpHeaders> hh);
    // The same with the clock (milliseconds since 1970) that Retry-After
    // dates are measured against.
    HttpHeadersParser(std::shared_ptr<const HttpHeaders> hh, std::function<int64_t()> clock);

    // The ranges of a Range request value ("bytes=0-499,-500,9500-"); an
    // absent or blank value gives an empty set. Failures are
    // platform::ParseException whose offset is the start of the offending
    // item in the trimmed value, or -1 when "bytes" is missing. Ranges merge
    // as they are added; a merged range that runs from a suffix position
    // into the absolute ones ("bytes=-5,0-10") is refused, since no file size
    // can resolve it.
    static util::RangeSet parseRangeRequest(const std::optional<std::string>& value);
    // Appends the header form of one range ("100-199", "100-", "-500", "0-").
    // A suffix range must end at -1: platform::IllegalArgumentException
    // "Negative range must end at position -1".
    static std::string& toRawRangeField(const util::Range& range, std::string& buffer);
    // "bytes=" and every range of the set, ascending, joined by ",".
    static std::string toScheduledRangesField(const util::RangeSet& set);
    // The range in absolute positions of a file of that size: unchanged for
    // an unknown (negative) size, none when nothing of it lies in the file.
    // A suffix range that does not end at a negative position:
    // platform::IllegalArgumentException "Negative range must end at
    // negative position".
    static std::optional<util::Range> applyFileSize(const util::Range& range, int64_t size);

    // The total length the response gives; -1 when unknown.
    int64_t getFileSize() const;
    // The byte range the response body holds; none when unknown or empty.
    std::optional<util::Range> getContentRange() const;
    // The Retry-After delay in milliseconds; -1 when absent or unreadable.
    int64_t getRetryAfter() const;
    // Last-Modified in milliseconds since 1970, -1 when absent; a value that
    // is not a date fails with platform::IllegalArgumentException.
    int64_t getLastModified() const;
    // The last Content-MD5 value as received.
    std::optional<std::string> getContentMd5() const;

private:
    std::shared_ptr<const HttpHeaders> hh_;
    std::function<int64_t()> clock_;
};

}  // namespace net
