#include "net/AbstractHttpURLConnection.h"

#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"

#include <cctype>
#include <limits>

namespace net {

int32_t AbstractHttpURLConnection::MAX_REDIRECTS() {
    static const int32_t value = [] {
        auto text = platform::SystemProperties::getProperty("http.maxRedirects");
        if (!text || text->empty()) return 5;
        try {
            size_t used = 0;
            long long v = std::stoll(*text, &used);
            // The whole text must be the number: "7x" parses as 7 but uses one character of two,
            // so 5 is returned. A number such as 3000000000 fits long long but not int32_t and
            // also gives 5.
            if (used != text->size() || v < std::numeric_limits<int32_t>::min() ||
                v > std::numeric_limits<int32_t>::max())
                return 5;
            return static_cast<int32_t>(v);
        } catch (const std::exception&) {
            return 5;
        }
    }();
    return value;
}

AbstractHttpURLConnection::AbstractHttpURLConnection(const platform::URL& url)
    : platform::HttpURLConnection(url),
      request_(std::make_shared<HttpHeadersImpl>()),
      response_(std::make_shared<HttpHeadersImpl>()) {
    request_->setRequestMethod(std::string("GET"));
}

AbstractHttpURLConnection::AbstractHttpURLConnection(const platform::URL& url, NoResponse)
    : platform::HttpURLConnection(url), request_(std::make_shared<HttpHeadersImpl>()) {
    request_->setRequestMethod(std::string("GET"));
}

void AbstractHttpURLConnection::setRequestProperty(const std::string& key, const std::string& value) {
    if (connected_) throw platform::IllegalStateException("Already connected");
    request_->setHeader(key, value);
}

void AbstractHttpURLConnection::addRequestProperty(const std::string& key, const std::string& value) {
    request_->addHeader(key, value);
}

std::optional<std::string> AbstractHttpURLConnection::getRequestProperty(const std::string& key) const {
    return request_->getHeader(key);
}

platform::HeaderFieldMap AbstractHttpURLConnection::getRequestProperties() const { return request_->getHeaders(); }

void AbstractHttpURLConnection::setRequestMethod(const std::string& method) {
    if (connected_) throw platform::ProtocolException("Can't reset method: already connected");
    if (!isValidMethod(method)) throw platform::ProtocolException("Invalid HTTP method: " + method);
    // The method is held both in the base field and in the request set; change them together, and
    // only after both checks have passed.
    method_ = method;
    request_->setRequestMethod(method);
}

int32_t AbstractHttpURLConnection::getResponseCode() {
    if (!response_) return -1;
    responseCode_ = response_->getResponseCode();
    return responseCode_;
}

std::optional<std::string> AbstractHttpURLConnection::getResponseMessage() {
    if (!response_) return std::nullopt;
    responseMessage_ = response_->getResponseMessage();
    return responseMessage_;
}

platform::HeaderFieldMap AbstractHttpURLConnection::getHeaderFields() {
    return response_ ? response_->getHeaders() : platform::HeaderFieldMap{};
}

std::optional<std::string> AbstractHttpURLConnection::getHeaderFieldKey(int32_t n) {
    if (n <= 0 || !response_) return std::nullopt;
    // Index 0 is the status line, so field 1 is entry 0 of the response set.
    return response_->getHeaderKey(n - 1);
}

std::optional<std::string> AbstractHttpURLConnection::getHeaderField(int32_t n) {
    if (n < 0 || !response_) return std::nullopt;
    if (n == 0) {
        // Gives for example "404 Not Found", or "200 null" when the response has no message.
        return std::to_string(response_->getResponseCode()) + " " + response_->getResponseMessage().value_or("null");
    }
    return response_->getHeader(n - 1);
}

bool AbstractHttpURLConnection::hasHeaderField(int32_t n) {
    if (n < 0 || !response_) return false;
    // The status line is there whenever a response is.
    if (n == 0) return true;
    return response_->getHeader(n - 1).has_value();
}

std::optional<std::string> AbstractHttpURLConnection::getHeaderField(const std::string& name) {
    if (!response_) return std::nullopt;
    return response_->getHeader(name);
}

bool AbstractHttpURLConnection::performRedirect(bool reconnect) {
    if (!instanceFollowRedirects_) return false;
    if (!response_) return false;
    const int32_t code = response_->getResponseCode();
    responseCode_ = code;
    // 304 and 306 lie inside the range and are taken out by hand; 308 lies outside it and is not
    // followed.
    if (code < 300 || code > 307 || code == 304 || code == 306) return false;
    auto location = response_->getHeader(std::string("Location"));
    if (!location || location->empty()) return false;
    const int32_t max = MAX_REDIRECTS();
    // A limit of 0 turns redirects off quietly, while a used-up limit throws. With 5, five
    // redirects are followed and the sixth fails.
    if (max == 0) return false;
    if (redirects_ == max) throw platform::ProtocolException("Too many redirects attempted");
    // Counted before the location is parsed, so one that fails to parse or names another protocol
    // still uses up a redirect.
    ++redirects_;
    // An absolute location stands on its own; anything else is resolved
    // against the current URL. Both fail with the parser's failure.
    platform::URL next(url_, *location);
    // Protocols are kept in lower case, so this ignores letter case.
    if (next.getProtocol() != url_.getProtocol()) return false;
    // The new address and the empty response must be in place before connect(), which would
    // otherwise work with the old ones.
    url_ = next;
    response_ = std::make_shared<HttpHeadersImpl>();
    disconnect();
    if (reconnect) connect();
    return true;
}

}  // namespace net
