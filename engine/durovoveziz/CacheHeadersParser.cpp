/*
 * Turns the caching fields of one header set into typed answers on demand. The flag and number
 * getters go through getCacheControl, which splits the field into one map on first use; the text
 * and date getters go through fixed slots that also remember a missing header. Date parsing has a
 * further memory per thread, shared by the parsers used on that thread. Because answers are kept,
 * a header changed after its getter was first called is not seen by this parser.
 */
#include "durovoveziz/CacheHeadersParser.h"

#include "net/HttpHeaders.h"
#include "platform/Exception.h"
#include "platform/URLConnection.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace durovoveziz {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

CacheHeadersParser::CacheHeadersParser(std::shared_ptr<const net::HttpHeaders> headers)
    : headers_(std::move(headers)) {
    if (!headers_) throw platform::NullPointerException("headers");
}

// Cuts each value at its commas, then each part at its first "=". From "max-age=60,, no-store,
// max-age=5" the map ends with max-age -> "5" and no-store -> none: the empty part is skipped and
// a repeated name keeps its last argument.
const CacheHeadersParser::DirectiveMap& CacheHeadersParser::getCacheControl() {
    if (ccMap_) return *ccMap_;
    DirectiveMap map;
    if (auto values = headers_->headers("Cache-Control")) {
        while (values->hasNext()) {
            const std::string value = values->next();
            std::string_view rest(value);
            while (true) {
                const size_t comma = rest.find(',');
                // After the last comma, find gives npos, and substr(0, npos) takes all that
                // remains.
                std::string_view part = trimBlanks(rest.substr(0, comma));
                if (!part.empty()) {
                    const size_t eq = part.find('=');
                    if (eq == std::string_view::npos) map[std::string(part)] = std::nullopt;
                    else map[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
                }
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    ccMap_ = std::move(map);
    return *ccMap_;
}

bool CacheHeadersParser::isNoStore() {
    if (!noStore_) noStore_ = getCacheControl().count("no-store") != 0;
    return *noStore_;
}

bool CacheHeadersParser::isNoCache() {
    if (!noCache_) noCache_ = getCacheControl().count("no-cache") != 0;
    return *noCache_;
}

int64_t CacheHeadersParser::directiveNumber(const std::string& name) {
    const DirectiveMap& map = getCacheControl();
    auto it = map.find(name);
    // A directive without "=" has no argument, so a bare "max-age" gives -1 just as a missing one
    // does.
    return it == map.end() ? NOT_PRESENT : parseDeltaSeconds(it->second);
}

int64_t CacheHeadersParser::getMaxAge() {
    if (!maxAge_) maxAge_ = directiveNumber("max-age");
    return *maxAge_;
}

int64_t CacheHeadersParser::getSMaxAge() {
    if (!sMaxAge_) sMaxAge_ = directiveNumber("s-maxage");
    return *sMaxAge_;
}

std::optional<std::string> CacheHeadersParser::cachedText(TextSlot slot) {
    // Made once: the look-up takes a string.
    static const std::string names[TEXT_SLOTS] = {"If-None-Match", "ETag", "Transfer-Encoding"};
    auto& kept = cachedTexts_.at(slot);
    // An absent header fills the outer optional with an empty inner one, so it is not looked up
    // again.
    if (!kept) kept = headers_->getHeader(names[slot]);
    return *kept;
}

std::optional<int64_t> CacheHeadersParser::cachedDate(DateSlot slot) {
    static const std::string names[DATE_SLOTS] = {"If-Modified-Since", "Expires", "Last-Modified"};
    auto& kept = cachedDates_.at(slot);
    if (!kept) kept = getDate(headers_->getHeader(names[slot]));
    return *kept;
}

std::optional<std::string> CacheHeadersParser::getIfNoneMatch() { return cachedText(IF_NONE_MATCH); }
std::optional<std::string> CacheHeadersParser::getETag() { return cachedText(ETAG); }
std::optional<std::string> CacheHeadersParser::getTransferEncoding() { return cachedText(TRANSFER_ENCODING); }
std::optional<int64_t> CacheHeadersParser::getIfModifiedSince() { return cachedDate(IF_MODIFIED_SINCE); }
std::optional<int64_t> CacheHeadersParser::getExpires() { return cachedDate(EXPIRES); }
std::optional<int64_t> CacheHeadersParser::getLastModified() { return cachedDate(LAST_MODIFIED); }

std::optional<int64_t> CacheHeadersParser::getDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Every hit of a stored copy reads the same few dates again: the last
    // ones this thread parsed are kept with their text.
    struct Parsed {
        std::string text;
        std::optional<int64_t> value;
    };
    constexpr size_t KEPT = 4;
    thread_local Parsed recent[KEPT];
    thread_local size_t next = 0;
    // A slot not filled yet has an empty text, which is skipped so that it cannot match an empty
    // input.
    for (const Parsed& p : recent)
        if (!p.text.empty() && p.text == *text) return p.value;
    std::optional<int64_t> value;
    try {
        value = platform::URLConnection::parseHttpDate(*text);
    } catch (const std::exception&) {
        // The failure is kept below like a good date, so the same bad text does not throw again
        // while it stays among the four.
        value.reset();
    }
    // The length limit bounds what a thread holds on to; longer text is still parsed, only not
    // kept.
    if (!text->empty() && text->size() <= 64) {
        recent[next] = Parsed{*text, value};
        next = (next + 1) % KEPT;
    }
    return value;
}

int64_t CacheHeadersParser::parseDeltaSeconds(const std::optional<std::string>& text) {
    if (!text || text->empty()) return NOT_PRESENT;
    // from_chars takes a leading minus sign, so "-5" has to be turned away here. Too large a
    // number, such as 9223372036854775808, passes this test and is caught by ec.
    for (char c : *text)
        if (c < '0' || c > '9') return NOT_PRESENT;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return NOT_PRESENT;
    return value;
}

}  // namespace durovoveziz
