#pragma once
// Decides whether a request (its URI and headers) falls under a strategy
// configuration: the URI pattern, then every header condition in order.

#include <memory>
#include <string>
#include <vector>

namespace net {
class HttpHeaders;
}

namespace tandrix::strategy {

class HeaderMatch;
class UriMatch;

class RequestMatcher {
public:
    virtual ~RequestMatcher() = default;

    virtual void setUriMatch(std::shared_ptr<const UriMatch> uriMatch) = 0;
    virtual std::shared_ptr<const UriMatch> getUriMatch() const = 0;
    virtual void addHeaderMatch(std::shared_ptr<const HeaderMatch> headerMatch) = 0;
    virtual std::vector<std::shared_ptr<const HeaderMatch>> getHeaderMatchers() const = 0;
    // headers may be null.
    virtual bool matches(const std::string& uri, const std::shared_ptr<net::HttpHeaders>& headers) const = 0;

protected:
    RequestMatcher() = default;
    RequestMatcher(const RequestMatcher&) = default;
    RequestMatcher& operator=(const RequestMatcher&) = default;
};

}  // namespace tandrix::strategy
