#include "net/HttpHeadersParser.h"

#include "net/HttpDate.h"
#include "net/HttpHeaders.h"
#include "platform/Exception.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

namespace net {

namespace {

constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    return text.substr(begin, end - begin);
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads text that is an optional minus sign and digits as a signed 64-bit
// number; none when it is anything else or does not fit.
std::optional<int64_t> readLong(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!allDigits(digits)) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A length: digits only, so a negative or signed text is unknown (-1) like
// any other text that is not a length.
int64_t readLength(std::string_view text) {
    if (!allDigits(text)) return -1;
    return readLong(text).value_or(-1);
}

int32_t toOffset(size_t pos) {
    return static_cast<int32_t>(std::min<size_t>(pos, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
}

[[noreturn]] void unparsable(const std::string& why, size_t offset) {
    throw platform::ParseException("Unparsable range: " + why, toOffset(offset));
}

// A number of a range item: decimal digits of a signed 64-bit value, and in
// the suffix form one leading minus sign.
int64_t readRangeNumber(std::string_view text, bool negative, size_t offset) {
    const std::string_view digits = negative ? text.substr(std::min<size_t>(1, text.size())) : text;
    std::optional<int64_t> value;
    if (allDigits(digits) && (!negative || text.starts_with('-'))) value = readLong(text);
    if (!value) unparsable("For input string: \"" + std::string(text) + "\"", offset);
    return *value;
}

void addItem(util::RangeSet& set, std::string_view item, size_t offset) {
    const auto dashes = std::count(item.begin(), item.end(), '-');
    if (dashes == 0) {
        const int64_t n = readRangeNumber(item, false, offset);
        set.add(n, n);
        return;
    }
    if (dashes > 1) throw platform::ParseException("Range has too many dashes", toOffset(offset));
    if (item.front() == '-') {
        const int64_t n = readRangeNumber(item, true, offset);
        if (n == 0) throw platform::ParseException("Negative zero range is undefined", toOffset(offset));
        set.add(n, -1);
        return;
    }
    if (item.back() == '-') {
        const int64_t a = readRangeNumber(item.substr(0, item.size() - 1), false, offset);
        set.add(util::Range(a, true));
        return;
    }
    const size_t dash = item.find('-');
    const int64_t a = readRangeNumber(item.substr(0, dash), false, offset);
    const int64_t b = readRangeNumber(item.substr(dash + 1), false, offset);
    try {
        set.add(a, b);
    } catch (const platform::IllegalArgumentException& e) {
        unparsable(e.getMessage(), offset);
    }
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// n seconds in milliseconds, saturated.
int64_t secondsToMillis(int64_t n) {
    if (n > MAX / 1000) return MAX;
    if (n < MIN / 1000) return MIN;
    return n * 1000;
}

}  // namespace

HttpHeadersParser::HttpHeadersParser(std::shared_ptr<const HttpHeaders> hh)
    : HttpHeadersParser(std::move(hh), nowMillis) {}

HttpHeadersParser::HttpHeadersParser(std::shared_ptr<const HttpHeaders> hh, std::function<int64_t()> clock)
    : hh_(std::move(hh)), clock_(std::move(clock)) {
    if (!hh_) throw platform::NullPointerException("hh");
    if (!clock_) throw platform::NullPointerException("clock");
}

util::RangeSet HttpHeadersParser::parseRangeRequest(const std::optional<std::string>& value) {
    util::RangeSet set;
    if (!value) return set;
    const std::string_view text = trim(*value);
    if (text.empty()) return set;
    const size_t bytes = text.find("bytes");
    if (bytes == std::string_view::npos)
        throw platform::ParseException("Couldn't find 'bytes' :" + std::string(text), -1);

    // Items start after "bytes" and the one character (normally "=") after it.
    size_t pos = bytes + 6;
    for (;;) {
        const size_t start = std::min(pos, text.size());
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string_view::npos ? text.size() : comma;
        addItem(set, trim(text.substr(start, end - start)), start);
        // A suffix range that touched or overlapped a range from byte 0 has
        // merged with it into one that no file size can resolve.
        if (set.contains(-1, 0))
            unparsable("Negative range must end at negative position", start);
        if (comma == std::string_view::npos) return set;
        pos = comma + 1;
    }
}

namespace {

// Appends the decimal form of v without a temporary string: the scheduled
// ranges of a goal of many pieces are written for every request.
void appendNumber(std::string& buffer, int64_t v) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    buffer.append(digits, end);
}

}  // namespace

std::string& HttpHeadersParser::toRawRangeField(const util::Range& range, std::string& buffer) {
    if (range.isMinNegInf() || range.getMin() < 0) {
        if (range.isMaxPosInf() || range.getMax() != -1)
            throw platform::IllegalArgumentException("Negative range must end at position -1");
        if (range.isMinNegInf())
            buffer += "0-";
        else
            appendNumber(buffer, range.getMin());
        return buffer;
    }
    appendNumber(buffer, range.getMin());
    buffer += '-';
    if (!range.isMaxPosInf()) appendNumber(buffer, range.getMax());
    return buffer;
}

std::string HttpHeadersParser::toScheduledRangesField(const util::RangeSet& set) {
    std::string field = "bytes=";
    // Two numbers of up to 20 digits, a dash and a comma per range.
    field.reserve(field.size() + static_cast<size_t>(set.getRangeCount()) * 42);
    bool first = true;
    for (const util::Range& range : set) {
        if (!first) field += ',';
        first = false;
        toRawRangeField(range, field);
    }
    return field;
}

std::optional<util::Range> HttpHeadersParser::applyFileSize(const util::Range& range, int64_t size) {
    if (size < 0) return range;
    if (size == 0) return std::nullopt;
    const int64_t last = size - 1;
    if (!range.isMinNegInf() && range.getMin() >= 0) {
        if (range.getMin() > last) return std::nullopt;
        if (!range.isMaxPosInf() && range.getMax() <= last) return range;
        return util::Range(range.getMin(), last);
    }
    if (range.isMaxPosInf() || range.getMax() >= 0)
        throw platform::IllegalArgumentException("Negative range must end at negative position");
    // Both ends are negative and size positive: no sum below can overflow.
    if (range.getMax() < -size) return std::nullopt;
    const int64_t max = range.getMax() + size;
    if (range.isMinNegInf()) return util::Range(0, max);
    return util::Range(std::max<int64_t>(0, range.getMin() + size), max);
}

int64_t HttpHeadersParser::getFileSize() const {
    const int32_t code = hh_->getResponseCode();
    if (code == 200) {
        std::optional<std::string> length = hh_->getHeader("Content-Length");
        return length ? readLength(*length) : -1;
    }
    if (code == 206 || code == 416) {
        std::optional<std::string> contentRange = hh_->getHeader("Content-Range");
        if (!contentRange) return -1;
        const size_t slash = contentRange->find('/');
        if (slash == std::string::npos) return -1;
        return readLength(trim(std::string_view(*contentRange).substr(slash + 1)));
    }
    return -1;
}

std::optional<util::Range> HttpHeadersParser::getContentRange() const {
    if (hh_->getRequestMethod() == std::optional<std::string>("HEAD")) return std::nullopt;
    if (std::optional<std::string> contentRange = hh_->getHeader("Content-Range")) {
        const std::string_view text = *contentRange;
        const size_t bytes = text.find("bytes");
        const size_t from = bytes == std::string_view::npos ? text.size() + 1 : bytes + 6;
        const size_t slash = from <= text.size() ? text.find('/', from) : std::string_view::npos;
        if (slash != std::string_view::npos) {
            const std::string_view range = trim(text.substr(from, slash - from));
            if (range == "*") return std::nullopt;
            try {
                util::Range parsed = util::Range::parse(range);
                // A body holds bytes at real positions: open or negative
                // ends are not a range a response can carry.
                if (!parsed.isMinNegInf() && !parsed.isMaxPosInf() && parsed.getMin() >= 0) return parsed;
            } catch (const platform::ParseException&) {
            } catch (const platform::IllegalArgumentException&) {
            }
        }
    }
    if (hh_->getResponseCode() != 200) return std::nullopt;
    const int64_t length = getFileSize();
    if (length == 0) return std::nullopt;
    if (length < 0) return util::Range(int64_t{0}, true);
    return util::Range(0, length - 1);
}

int64_t HttpHeadersParser::getRetryAfter() const {
    std::optional<std::string> value = hh_->getHeader("Retry-After");
    if (!value) return -1;
    const std::string_view text = *value;
    const std::string_view digits = text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
    if (allDigits(digits)) {
        // Seconds. A count beyond 64 bits is unreadable; milliseconds beyond
        // them are held at the limit.
        std::optional<int64_t> n = readLong(text.starts_with('+') ? digits : text);
        return n ? secondsToMillis(*n) : -1;
    }
    try {
        return HttpDate::parse(text) - clock_();
    } catch (const platform::IllegalArgumentException&) {
        return -1;
    }
}

int64_t HttpHeadersParser::getLastModified() const { return hh_->getHeaderDate("Last-Modified"); }

std::optional<std::string> HttpHeadersParser::getContentMd5() const { return hh_->getHeader("Content-MD5"); }

}  // namespace net
