#pragma once
// The request matcher of the strategy document.
//
// matches(uri, headers):
//   no UriMatch                platform::IllegalStateException "The UriMatch
//                              property has not been specified for this
//                              RequestMatcher"
//   the URI pattern not found  false
//   no headers given           true (header conditions are not looked at)
//   every HeaderMatch in order: the header absent, without a value, or its
//   pattern not found in the value: false
//   otherwise                  true
//
// Built by one thread, then only read.

#include "tandrix/strategy/RequestMatcher.h"

namespace tandrix::strategy {

class RequestMatcherImpl : public RequestMatcher {
public:
    RequestMatcherImpl() = default;

    void setUriMatch(std::shared_ptr<const UriMatch> uriMatch) override { uriMatch_ = std::move(uriMatch); }
    std::shared_ptr<const UriMatch> getUriMatch() const override { return uriMatch_; }
    void addHeaderMatch(std::shared_ptr<const HeaderMatch> headerMatch) override {
        headerMatchers_.push_back(std::move(headerMatch));
    }
    std::vector<std::shared_ptr<const HeaderMatch>> getHeaderMatchers() const override { return headerMatchers_; }
    bool matches(const std::string& uri, const std::shared_ptr<net::HttpHeaders>& headers) const override;

private:
    std::shared_ptr<const UriMatch> uriMatch_;
    std::vector<std::shared_ptr<const HeaderMatch>> headerMatchers_;
};

}  // namespace tandrix::strategy
