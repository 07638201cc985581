/*
 * Makes URLs whose connections come back with extra request headers already applied.
 * createHeaderAddingUrl joins a URL's text to a handler, and openConnection ignores its argument,
 * opens the stored url_ and applies the header maps taken at construction.
 */
#include "net/HeaderAddingHandler.h"

#include "platform/URLConnection.h"

namespace net {

HeaderAddingHandler::HeaderAddingHandler(platform::URL url, std::shared_ptr<HttpHeaders> setHeaders,
                                         std::shared_ptr<HttpHeaders> addHeaders)
    : url_(std::move(url)), setHeaders_(std::move(setHeaders)), addHeaders_(std::move(addHeaders)) {
    // A null set leaves its map empty, so the matching loop in openConnection does nothing.
    if (setHeaders_) sets_ = setHeaders_->getHeaders();
    if (addHeaders_) adds_ = addHeaders_->getHeaders();
}

std::shared_ptr<platform::URLConnection> HeaderAddingHandler::openConnection(const platform::URL&) {
    auto c = url_.openConnection();
    for (const auto& [name, values] : sets_) {
        if (!values.empty()) c->setRequestProperty(name, values.front());
    }
    // Runs after the set headers, because setting a name later could replace values added for it.
    for (const auto& [name, values] : adds_) {
        for (const auto& v : values) c->addRequestProperty(name, v);
    }
    return c;
}

platform::URL HeaderAddingHandler::createHeaderAddingUrl(const platform::URL& url,
                                                         std::shared_ptr<HttpHeaders> setHeaders,
                                                         std::shared_ptr<HttpHeaders> addHeaders) {
    return platform::URL(url.toExternalForm(),
                         std::make_shared<HeaderAddingHandler>(url, std::move(setHeaders), std::move(addHeaders)));
}

}  // namespace net
