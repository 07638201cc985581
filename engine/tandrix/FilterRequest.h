#pragma once
// The filter's view of a request made from its head: method, request URI and
// headers; the parameters are decoded from the URI's query string ("+" and
// %XX escapes; a malformed escape stays as written). A body given with it is
// kept for the one who forwards the request and never read for parameters.

#include "tandrix/TandrixProxyFilter.h"

#include <string>

namespace tandrix {

class FilterRequest : public TandrixProxyFilter::Request {
public:
    FilterRequest(std::string method, std::string requestUri, Pairs headers, std::string body = {});

    const std::string& getMethod() const override { return method_; }
    const std::string& getRequestUri() const override { return requestUri_; }
    const Pairs& getHeaders() const override { return headers_; }
    const Pairs& getQueryParameters() const override { return parameters_; }
    const std::string& getBody() const { return body_; }
    // METHOD URI, then the headers.
    std::string toString() const override;

    // The parameters of a query string (without "?" and fragment).
    static Pairs decodeQuery(const std::string& query);

private:
    std::string method_;
    std::string requestUri_;
    Pairs headers_;
    std::string body_;
    Pairs parameters_;
};

}  // namespace tandrix
