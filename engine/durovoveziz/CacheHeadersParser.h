#pragma once
// Reads the caching headers of one header set: the Cache-Control directives,
// max-age and s-maxage, the validators and the dates. Each answer is
// computed once and then kept, so one parser serves one request's questions.
//
// Header names compare without regard to letter case; a header read as one
// value (If-None-Match, If-Modified-Since, Expires, ETag, Last-Modified,
// Transfer-Encoding) is read by its last value; Cache-Control is read from
// all its values in order. Directive names compare exactly as written.
//
// Header values are outside input: a number that is not plain decimal
// digits, or that does not fit in 63 bits, counts as absent (NOT_PRESENT),
// and so does a date that does not parse.
//
// Not thread-safe: one request's thread uses it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class CacheHeadersParser {
public:
    // Directive name -> argument (none for a directive without "=").
    using DirectiveMap = std::map<std::string, std::optional<std::string>>;

    static constexpr int64_t NOT_PRESENT = -1;

    // platform::NullPointerException without headers.
    explicit CacheHeadersParser(std::shared_ptr<const net::HttpHeaders> headers);

    const net::HttpHeaders& getHeaders() const { return *headers_; }

    const DirectiveMap& getCacheControl();
    bool isNoStore();
    bool isNoCache();
    // Seconds; NOT_PRESENT when absent or not a number.
    int64_t getMaxAge();
    int64_t getSMaxAge();
    std::optional<std::string> getIfNoneMatch();
    std::optional<std::string> getETag();
    std::optional<std::string> getTransferEncoding();
    // Milliseconds since 1970; none when absent or not a date.
    std::optional<int64_t> getIfModifiedSince();
    std::optional<int64_t> getExpires();
    std::optional<int64_t> getLastModified();

    // An HTTP date in any of the three forms HTTP allows (RFC 1123, RFC 850,
    // asctime) in milliseconds since 1970; none for none or other text.
    static std::optional<int64_t> getDate(const std::optional<std::string>& text);
    // Plain decimal digits that fit a signed 64-bit number; NOT_PRESENT
    // otherwise (a sign, blanks, quotes, an empty text, an overflow).
    static int64_t parseDeltaSeconds(const std::optional<std::string>& text);

private:
    // The headers read as one value, each with its place among the kept
    // answers (a fixed slot each: a hit asks for several of them and no
    // answer needs a node of a map).
    enum TextSlot : size_t { IF_NONE_MATCH, ETAG, TRANSFER_ENCODING, TEXT_SLOTS };
    enum DateSlot : size_t { IF_MODIFIED_SINCE, EXPIRES, LAST_MODIFIED, DATE_SLOTS };

    int64_t directiveNumber(const std::string& name);
    std::optional<std::string> cachedText(TextSlot slot);
    std::optional<int64_t> cachedDate(DateSlot slot);

    const std::shared_ptr<const net::HttpHeaders> headers_;
    std::optional<DirectiveMap> ccMap_;
    // The values already read (outer empty: not read yet).
    std::array<std::optional<std::optional<std::string>>, TEXT_SLOTS> cachedTexts_;
    std::array<std::optional<std::optional<int64_t>>, DATE_SLOTS> cachedDates_;
    std::optional<bool> noCache_;
    std::optional<bool> noStore_;
    std::optional<int64_t> maxAge_;
    std::optional<int64_t> sMaxAge_;
};

}  // namespace durovoveziz
