#pragma once
// Opens a URL's connections with request headers set and added: the opener
// behind URLs that carry extra request headers while their text stays the
// plain one.

#include "net/HttpHeaders.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"

#include <memory>

namespace net {

class HeaderAddingHandler : public platform::URLStreamHandler {
public:
    // The header sets are read now; either may be null.
    HeaderAddingHandler(platform::URL url, std::shared_ptr<HttpHeaders> setHeaders,
                        std::shared_ptr<HttpHeaders> addHeaders);
    // url's connection with every header of the set headers set (first value)
    // and every value of the added headers added.
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& ignored) override;

    // A URL with url's text whose connections are opened by a handler of
    // these header sets.
    static platform::URL createHeaderAddingUrl(const platform::URL& url, std::shared_ptr<HttpHeaders> setHeaders,
                                               std::shared_ptr<HttpHeaders> addHeaders);

private:
    platform::URL url_;
    std::shared_ptr<HttpHeaders> setHeaders_;
    std::shared_ptr<HttpHeaders> addHeaders_;
    HttpHeaders::HeaderMap sets_;
    HttpHeaders::HeaderMap adds_;
};

}  // namespace net
