#pragma once
// A set of HTTP headers: an ordered list of name/value pairs in which a name
// may occur several times, looked up without regard to letter case while each
// name keeps the case in which it was given, together with a response code, a
// response message and a request method. Request headers, response headers,
// the headers the cache keeps with a file and the headers the local server
// answers with all travel as this one type.
//
// Sets are shared between owners (an immutable copy may be read by several
// threads at once), so they are held by std::shared_ptr; getImmutable of a set
// that already refuses changes hands out that same object.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net {

class HttpHeaders : public std::enable_shared_from_this<HttpHeaders> {
public:
    // Every spelling of every name, each mapped to all values of that name.
    using HeaderMap = std::map<std::string, std::vector<std::string>>;

    // A one-way walk over names or values.
    class StringIterator {
    public:
        virtual ~StringIterator() = default;
        virtual bool hasNext() = 0;
        // platform::NoSuchElementException("Iterator") when nothing is left.
        virtual std::string next() = 0;
        // platform::UnsupportedOperationException: header sets change only
        // through their own operations.
        virtual void remove() = 0;
    };

    virtual ~HttpHeaders() = default;

    // Appends one pair.
    virtual void addHeader(const std::string& name, const std::string& value) = 0;
    // Appends every pair of the other set, in its order.
    virtual void addHeaders(const HttpHeaders& other) = 0;

    // Whether a pair stands at this position.
    virtual bool containsHeader(int32_t index) const = 0;
    // Whether a pair with this name exists (letter case ignored).
    virtual bool containsHeader(const std::string& name) const = 0;
    // The value at this position; none outside the list.
    virtual std::optional<std::string> getHeader(int32_t index) const = 0;
    // The value given last for this name (letter case ignored).
    virtual std::optional<std::string> getHeader(const std::string& name) const = 0;
    // The last value of the name read as an HTTP date, in milliseconds since
    // 1970-01-01 00:00 UTC; -1 when the name is absent.
    virtual int64_t getHeaderDate(const std::string& name) const = 0;
    // The name at this position, as given; none outside the list.
    virtual std::optional<std::string> getHeaderKey(int32_t index) const = 0;
    virtual HeaderMap getHeaders() const = 0;
    // A set that refuses every change; this set itself when it already does.
    // The result is non-const so that it can go wherever an HttpHeaders goes;
    // its change operations fail.
    virtual std::shared_ptr<HttpHeaders> getImmutable() const = 0;
    virtual std::optional<std::string> getRequestMethod() const = 0;
    // -1 when not set.
    virtual int32_t getResponseCode() const = 0;
    virtual std::optional<std::string> getResponseMessage() const = 0;
    // The names of the set.
    virtual std::unique_ptr<StringIterator> headerKeys() const = 0;
    // The values of the name in the order given; null when the name is absent.
    virtual std::unique_ptr<StringIterator> headers(const std::string& name) const = 0;
    // Whether the change operations work.
    virtual bool isModifiable() const = 0;

    // Replaces every pair of this name by one pair at the end.
    virtual void setHeader(const std::string& name, const std::string& value) = 0;
    virtual void setRequestMethod(const std::optional<std::string>& method) = 0;
    virtual void setResponseCode(int32_t code) = 0;
    virtual void setResponseMessage(const std::optional<std::string>& message) = 0;

    virtual std::string toString() const = 0;

protected:
    HttpHeaders() = default;
    HttpHeaders(const HttpHeaders&) = default;
    HttpHeaders& operator=(const HttpHeaders&) = default;
};

}  // namespace net
