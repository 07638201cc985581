#pragma once
// Base of the engine's synthetic HTTP connections, whose response the engine
// makes itself rather than one server. The request (properties and method)
// and the response (status and header fields) are two header sets; this
// class implements the header and redirect side of the HTTP connection on
// them. A subclass supplies connect(), disconnect() and the body, and puts
// the response in place when it is known.

#include "net/HttpHeaders.h"
#include "platform/HttpURLConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace net {

class AbstractHttpURLConnection : public platform::HttpURLConnection {
public:
    // The most redirects one connection follows: 5, or "http.maxRedirects"
    // when that is set to a non-empty text (read once, at first use; a text
    // that is no integer leaves 5). A negative limit never stops.
    static int32_t MAX_REDIRECTS();

    // IllegalStateException "Already connected" after connecting.
    void setRequestProperty(const std::string& key, const std::string& value) override;
    void addRequestProperty(const std::string& key, const std::string& value) override;
    // The last value of the key, any letter case.
    std::optional<std::string> getRequestProperty(const std::string& key) const override;
    platform::HeaderFieldMap getRequestProperties() const override;
    // ProtocolException "Can't reset method: already connected" after
    // connecting, "Invalid HTTP method: " + method for a method outside GET,
    // POST, HEAD, OPTIONS, PUT, DELETE, TRACE.
    void setRequestMethod(const std::string& method) override;

    // -1 when there is no response.
    int32_t getResponseCode() override;
    std::optional<std::string> getResponseMessage() override;
    platform::HeaderFieldMap getHeaderFields() override;
    // None for 0 (the status line); the response's key n - 1 otherwise.
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    // For 0 the code, a space and the message ("null" when none).
    std::optional<std::string> getHeaderField(int32_t n) override;
    bool hasHeaderField(int32_t n) override;
    std::optional<std::string> getHeaderField(const std::string& name) override;
    bool usingProxy() override { return false; }

    // Follows one redirect when the response asks for one (300, 301, 302,
    // 303, 305, 307 with a non-empty Location): counts it (ProtocolException
    // "Too many redirects attempted" past MAX_REDIRECTS), resolves the
    // location against the current URL, and, within the same protocol, moves
    // to it with an empty response, disconnects and, with reconnect, connects
    // again. Returns whether the connection moved.
    bool performRedirect(bool reconnect);

    int32_t getRedirects() const { return redirects_; }
    const std::shared_ptr<HttpHeaders>& getRequest() const { return request_; }
    const std::shared_ptr<HttpHeaders>& getResponse() const { return response_; }

protected:
    explicit AbstractHttpURLConnection(const platform::URL& url);
    // For a subclass that starts without a response: no empty set is made
    // only to be dropped.
    struct NoResponse {};
    AbstractHttpURLConnection(const platform::URL& url, NoResponse);
    void setResponse(std::shared_ptr<HttpHeaders> response) { response_ = std::move(response); }

    int32_t redirects_ = 0;
    std::shared_ptr<HttpHeaders> request_;
    // May be replaced by the subclass; null means "no response".
    std::shared_ptr<HttpHeaders> response_;
};

}  // namespace net
