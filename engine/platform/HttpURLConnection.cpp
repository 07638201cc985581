/*
 * Holds what HTTP connections share: request method, status line parsing, redirect flags and
 * default time-outs. Transfer is left to subclasses, whose getHeaderField(0) supplies the status
 * line that getResponseCode parses and caches along with the reason phrase. The process-wide
 * settings are atomics, so threads may read and change them without a lock. Each connection copies
 * the redirect flag when it is constructed, and later changes to the global flag leave it alone.
 */
#include "platform/HttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"

#include <atomic>
#include <cctype>

namespace platform {

namespace {

std::atomic<bool> followRedirects{true};

// 0 until first read; then the value in force.
std::atomic<int32_t> defaultConnectTimeout{0};
std::atomic<int32_t> defaultReadTimeout{0};

// A missing, zero, negative or too large property falls back to the default: "5000" gives 5000,
// but 3000000000 exceeds INT32_MAX and gives 30000.
int32_t initialTimeout(const char* property) {
    int64_t v = SystemProperties::getLong(property, -1);
    if (v > 0 && v <= INT32_MAX) return static_cast<int32_t>(v);
    return HttpURLConnection::DEFAULT_TIMEOUT_MILLIS;
}

int32_t readDefault(std::atomic<int32_t>& slot, const char* property) {
    int32_t v = slot.load();
    // Once the slot is positive the property is not looked up again, so changing it later has no
    // effect.
    if (v > 0) return v;
    int32_t initial = initialTimeout(property);
    int32_t expected = 0;
    // Stores only if the slot is still 0. If a setter or another reader got there first, its value
    // stays and the load below returns it.
    slot.compare_exchange_strong(expected, initial);
    return slot.load();
}

}  // namespace

HttpURLConnection::HttpURLConnection(URL url)
    : URLConnection(std::move(url)), instanceFollowRedirects_(followRedirects.load()) {}

bool HttpURLConnection::isValidMethod(const std::string& method) {
    static const char* methods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"};
    for (const char* m : methods) {
        if (method == m) return true;
    }
    return false;
}

void HttpURLConnection::setRequestMethod(const std::string& method) {
    if (connected_) throw ProtocolException("Can't reset method: already connected");
    if (!isValidMethod(method)) throw ProtocolException("Invalid HTTP method: " + method);
    method_ = method;
}

int32_t HttpURLConnection::getResponseCode() {
    // Only a successful parse is cached; after a -1 the next call asks for the status line again.
    if (responseCode_ != -1) return responseCode_;
    // Connect through the header fields; the status line is field 0:
    // "HTTP/1.1 206 Partial Content".
    auto status = getHeaderField(0);
    if (!status) return -1;
    const std::string& s = *status;
    if (s.rfind("HTTP/", 0) != 0) return -1;
    auto sp = s.find(' ');
    // For "HTTP/1.1 206 Partial Content" sp is 8, the digits are at 9 to 11 and the phrase starts
    // at 13. Three characters must follow the space.
    if (sp == std::string::npos || sp + 4 > s.size()) return -1;
    int32_t code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
        code = code * 10 + (s[i] - '0');
    }
    // Refuses a longer number such as "2060" instead of cutting it to 206.
    if (sp + 4 < s.size() && s[sp + 4] != ' ') return -1;
    responseCode_ = code;
    // "HTTP/1.1 200" and "HTTP/1.1 200 " both leave the message unset, not empty.
    if (sp + 5 < s.size()) {
        responseMessage_ = s.substr(sp + 5);
    }
    return code;
}

std::optional<std::string> HttpURLConnection::getResponseMessage() {
    // Called for its side effect: parsing the status line is what fills responseMessage_.
    getResponseCode();
    return responseMessage_;
}

void HttpURLConnection::setInstanceFollowRedirects(bool follow) { instanceFollowRedirects_ = follow; }
void HttpURLConnection::setFollowRedirects(bool follow) { followRedirects.store(follow); }
bool HttpURLConnection::getFollowRedirects() { return followRedirects.load(); }

std::shared_ptr<InputStream> HttpURLConnection::getErrorStream() { return nullptr; }

int32_t HttpURLConnection::getDefaultConnectTimeout() {
    return readDefault(defaultConnectTimeout, CONNECT_TIMEOUT_PROPERTY);
}

void HttpURLConnection::setDefaultConnectTimeout(int32_t millis) {
    // 0 marks a slot not yet read, so it must never be stored as a setting.
    if (millis <= 0) throw IllegalArgumentException("default connect timeout must be positive");
    defaultConnectTimeout.store(millis);
}

int32_t HttpURLConnection::getDefaultReadTimeout() {
    return readDefault(defaultReadTimeout, READ_TIMEOUT_PROPERTY);
}

void HttpURLConnection::setDefaultReadTimeout(int32_t millis) {
    if (millis <= 0) throw IllegalArgumentException("default read timeout must be positive");
    defaultReadTimeout.store(millis);
}

}  // namespace platform
