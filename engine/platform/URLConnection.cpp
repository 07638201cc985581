#include "platform/URLConnection.h"

#include "platform/Exception.h"
#include "platform/Numbers.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

namespace platform {

namespace {

// Atomic because connections on different threads may be created while another thread changes the
// default.
std::atomic<bool> defaultUseCaches{true};

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // a plain char holding a byte above 0x7F may have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Header values and date fields may carry blanks around the number.
std::optional<int64_t> parseLong(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return Numbers::parseLong(std::string_view(text).substr(b, e - b));
}

// Compares only the first three letters, so "Nov" and "November" both give 10. The result counts
// from 0, as tm_mon expects; -1 means no month.
int monthIndex(const std::string& m) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() < 3) return -1;
    for (int i = 0; i < 12; ++i) {
        if (std::tolower(static_cast<unsigned char>(m[0])) == names[i][0] &&
            std::tolower(static_cast<unsigned char>(m[1])) == names[i][1] &&
            std::tolower(static_cast<unsigned char>(m[2])) == names[i][2])
            return i;
    }
    return -1;
}

}  // namespace

// Copies the default at construction, so a later setDefaultUseCaches does not alter connections
// that already exist.
URLConnection::URLConnection(URL url) : url_(std::move(url)), useCaches_(defaultUseCaches.load()) {}

std::string URLConnection::toString() const { return "URLConnection:" + url_.toExternalForm(); }

std::string URLConnection::getPermission() const {
    if (url_.getProtocol() == "file") return "read " + url_.getPath();
    return "connect " + url_.getHost() + ":" + std::to_string(url_.getEffectivePort());
}

void URLConnection::checkNotConnected() const {
    if (connected_) throw IllegalStateException("Already connected");
}

// Unlike the boolean settings, timeouts may still be changed after connecting; only negative
// values are refused, and the old value then stays.
void URLConnection::setConnectTimeout(int32_t millis) {
    if (millis < 0) throw IllegalArgumentException("timeouts can't be negative");
    connectTimeout_ = millis;
}

void URLConnection::setReadTimeout(int32_t millis) {
    if (millis < 0) throw IllegalArgumentException("timeouts can't be negative");
    readTimeout_ = millis;
}

void URLConnection::setDoInput(bool v) {
    checkNotConnected();
    doInput_ = v;
}

void URLConnection::setDoOutput(bool v) {
    checkNotConnected();
    doOutput_ = v;
}

void URLConnection::setUseCaches(bool v) {
    checkNotConnected();
    useCaches_ = v;
}

void URLConnection::setAllowUserInteraction(bool v) {
    checkNotConnected();
    allowUserInteraction_ = v;
}

void URLConnection::setIfModifiedSince(int64_t v) {
    checkNotConnected();
    ifModifiedSince_ = v;
}

void URLConnection::setDefaultUseCaches(bool v) { defaultUseCaches.store(v); }
bool URLConnection::getDefaultUseCaches() { return defaultUseCaches.load(); }

void URLConnection::setRequestProperty(const std::string& key, const std::string& value) {
    checkNotConnected();
    // Erasing before appending moves the key to the end of the list and drops every earlier
    // spelling: setting "accept" removes both "Accept" and "ACCEPT" lines.
    std::erase_if(requestProperties_, [&](const auto& kv) { return equalsIgnoreCase(kv.first, key); });
    requestProperties_.emplace_back(key, value);
}

void URLConnection::addRequestProperty(const std::string& key, const std::string& value) {
    checkNotConnected();
    requestProperties_.emplace_back(key, value);
}

std::optional<std::string> URLConnection::getRequestProperty(const std::string& key) const {
    // Walks backwards so that the line added last wins when a key occurs several times.
    for (auto it = requestProperties_.rbegin(); it != requestProperties_.rend(); ++it) {
        if (equalsIgnoreCase(it->first, key)) return it->second;
    }
    return std::nullopt;
}

HeaderFieldMap URLConnection::getRequestProperties() const {
    checkNotConnected();
    HeaderFieldMap m;
    // Grouping uses the exact spelling, unlike the lookup above. Values keep their order within a
    // key, but the map sorts the keys, so the order of lines between keys is lost.
    for (const auto& [k, v] : requestProperties_) m[k].push_back(v);
    return m;
}

std::optional<std::string> URLConnection::getHeaderField(const std::string&) { return std::nullopt; }
std::optional<std::string> URLConnection::getHeaderFieldKey(int32_t) { return std::nullopt; }
std::optional<std::string> URLConnection::getHeaderField(int32_t) { return std::nullopt; }
bool URLConnection::hasHeaderField(int32_t n) { return getHeaderField(n).has_value(); }
HeaderFieldMap URLConnection::getHeaderFields() { return {}; }

int64_t URLConnection::getContentLengthLong() { return getHeaderFieldLong("Content-Length", -1); }

int32_t URLConnection::getContentLength() {
    int64_t l = getContentLengthLong();
    // A length such as 3000000000 does not fit 32 bits and is reported as -1, the same as an
    // absent one; getContentLengthLong tells them apart.
    return l > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(l);
}

std::optional<std::string> URLConnection::getContentType() { return getHeaderField("Content-Type"); }
std::optional<std::string> URLConnection::getContentEncoding() { return getHeaderField("Content-Encoding"); }
int64_t URLConnection::getDate() { return getHeaderFieldDate("Date", 0); }
int64_t URLConnection::getExpiration() { return getHeaderFieldDate("Expires", 0); }
int64_t URLConnection::getLastModified() { return getHeaderFieldDate("Last-Modified", 0); }

int32_t URLConnection::getHeaderFieldInt(const std::string& name, int32_t defaultValue) {
    auto v = getHeaderField(name);
    if (!v) return defaultValue;
    auto l = parseLong(*v);
    // The range is checked on the 64-bit value before narrowing, so "4294967297" gives the default
    // rather than wrapping to 1.
    if (!l || *l < std::numeric_limits<int32_t>::min() || *l > std::numeric_limits<int32_t>::max())
        return defaultValue;
    return static_cast<int32_t>(*l);
}

int64_t URLConnection::getHeaderFieldLong(const std::string& name, int64_t defaultValue) {
    auto v = getHeaderField(name);
    if (!v) return defaultValue;
    return parseLong(*v).value_or(defaultValue);
}

int64_t URLConnection::getHeaderFieldDate(const std::string& name, int64_t defaultValue) {
    auto v = getHeaderField(name);
    if (!v) return defaultValue;
    // The default replaces both an absent field and a text that parseHttpDate rejects, so callers
    // cannot distinguish the two.
    return parseHttpDate(*v).value_or(defaultValue);
}

std::shared_ptr<InputStream> URLConnection::getInputStream() {
    throw UnsupportedOperationException("protocol doesn't support input");
}

std::shared_ptr<OutputStream> URLConnection::getOutputStream() {
    throw UnsupportedOperationException("protocol doesn't support output");
}

std::optional<int64_t> URLConnection::parseHttpDate(const std::string& text) {
    // Tokenise on spaces, commas, dashes and colons, then pick the fields by
    // shape: this reads all three forms HTTP allows.
    std::vector<std::string> tok;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '-' || c == ':' || c == '\t') {
            // Empty tokens are never stored, so runs of separators such as ", " collapse and t[0]
            // below is always a real character.
            if (!cur.empty()) tok.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tok.push_back(cur);
    int day = -1, month = -1, year = -1, h = -1, m = -1, s = -1;
    // How many numbers came before the month name is what separates the day-first forms from
    // asctime.
    size_t numbersBeforeMonth = 0;
    std::vector<int> numbers;
    for (const auto& t : tok) {
        if (std::isdigit(static_cast<unsigned char>(t[0]))) {
            auto n = parseLong(t);
            // The cap keeps the cast to int in range. A token starting with a digit cannot be
            // negative, so the checks further down test only upper limits for the time fields.
            if (!n || *n > 100000) return std::nullopt;
            numbers.push_back(static_cast<int>(*n));
        } else if (int mi = monthIndex(t); mi >= 0 && month < 0 && t.size() <= 9) {
            month = mi;
            numbersBeforeMonth = numbers.size();
        }
    }
    if (numbers.size() != 5 || month < 0) return std::nullopt;
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives the numbers 6, 1994, 8, 49, 37 with one before the
    // month; "Sun Nov  6 08:49:37 1994" gives 6, 8, 49, 37, 1994 with none before it.
    if (numbersBeforeMonth == 1) {  // RFC 1123 and RFC 850: day month year h m s
        day = numbers[0], year = numbers[1], h = numbers[2], m = numbers[3], s = numbers[4];
    } else if (numbersBeforeMonth == 0) {  // asctime: month day h m s year
        day = numbers[0], h = numbers[1], m = numbers[2], s = numbers[3], year = numbers[4];
    } else {
        return std::nullopt;
    }
    // Two-digit years, as in the RFC 850 form, pivot at 70: 94 becomes 1994 and 69 becomes 2069.
    if (year < 100) year += year < 70 ? 2000 : 1900;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would apply the local time zone. The RFC 1123 example
    // above gives 784111777 seconds, returned as 784111777000.
    time_t t = timegm(&tm);
    return static_cast<int64_t>(t) * 1000;
}

std::string URLConnection::formatHttpDate(int64_t millis) {
    time_t t = static_cast<time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Own name tables keep the output English whatever the locale, which strftime would not.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace platform
