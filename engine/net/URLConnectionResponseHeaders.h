#pragma once
// A read-only header set that answers every question straight from an HTTP
// connection's response, without copying it. Position i of the view is the
// connection's header field i + 1: field 0 is the status line, so the view's
// positions hold exactly the named response fields.
//
// No state of its own: it reflects the connection at each call, and reading
// from it may make the connection connect. Used by the thread that uses the
// connection.

#include "net/HttpHeaders.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class HttpURLConnection;
}  // namespace platform

namespace net {

class URLConnectionResponseHeaders : public HttpHeaders {
public:
    class ValueIterator;

    // platform::NullPointerException when uc is missing.
    explicit URLConnectionResponseHeaders(std::shared_ptr<platform::HttpURLConnection> uc);

    // Change operations fail with platform::UnsupportedOperationException.
    void addHeader(const std::string& name, const std::string& value) override;
    void addHeaders(const HttpHeaders& other) override;
    bool containsHeader(int32_t index) const override;
    // Whether the connection has a value for the name.
    bool containsHeader(const std::string& name) const override;
    std::optional<std::string> getHeader(int32_t index) const override;
    std::optional<std::string> getHeader(const std::string& name) const override;
    // A value without "GMT" is read as GMT; -1 when absent or not a date.
    int64_t getHeaderDate(const std::string& name) const override;
    std::optional<std::string> getHeaderKey(int32_t index) const override;
    HeaderMap getHeaders() const override;
    // The view itself (a new view of the same connection when the view is
    // not held by a shared_ptr).
    std::shared_ptr<HttpHeaders> getImmutable() const override;
    std::optional<std::string> getRequestMethod() const override;
    // -1 when reading it fails with an I/O failure.
    int32_t getResponseCode() const override;
    // None when reading it fails with an I/O failure.
    std::optional<std::string> getResponseMessage() const override;
    // The field names from position 0 until the first field without one.
    std::unique_ptr<StringIterator> headerKeys() const override;
    // The values of fields whose name equals the name exactly (letter case
    // counts); never null.
    std::unique_ptr<StringIterator> headers(const std::string& name) const override;
    bool isModifiable() const override { return false; }
    void setHeader(const std::string& name, const std::string& value) override;
    void setRequestMethod(const std::optional<std::string>& method) override;
    void setResponseCode(int32_t code) override;
    void setResponseMessage(const std::optional<std::string>& message) override;
    // "200 OK\nName: value\n..." ("null" for a missing message or value).
    std::string toString() const override;

private:
    std::shared_ptr<platform::HttpURLConnection> uc_;
};

// Walks forward through the connection's fields from the one after the last
// examined, stopping at the first field without a name.
class URLConnectionResponseHeaders::ValueIterator : public HttpHeaders::StringIterator {
public:
    ValueIterator(std::shared_ptr<platform::HttpURLConnection> uc, std::string name);

    bool hasNext() override { return next_.has_value(); }
    // platform::NoSuchElementException("Iterator") when nothing is left.
    std::string next() override;
    void remove() override;

private:
    void advance();

    std::shared_ptr<platform::HttpURLConnection> uc_;
    std::string name_;
    // The last field index examined.
    int32_t i_ = 0;
    std::optional<std::string> next_;
};

}  // namespace net
