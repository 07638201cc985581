#include "tandrix/CookiePassingUrlCustomizer.h"

#include "net/HeaderAddingHandler.h"
#include "net/HttpHeadersImpl.h"

#include <memory>

namespace tandrix {

platform::URL CookiePassingUrlCustomizer::customizeUrl(const platform::URL& url, Context* context) {
    platform::URL result = DefaultTandrixUrlCustomizer::customizeUrl(url, context);
    auto* ctx = dynamic_cast<durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext*>(context);
    if (ctx == nullptr || !isIn(COOKIE_TYPES, ctx->getDataSourceType())) return result;
    // Only the authority gets the cookies, and the authority never follows
    // a redirect (see FOLLOW_REDIRECT_TYPES): a followed redirect would
    // hand the user's cookies to whatever host it names.
    auto headers = ctx->getHeaders();
    if (!headers) return result;
    auto values = headers->headers("Cookie");
    if (!values) return result;
    auto cookies = std::make_shared<net::HttpHeadersImpl>();
    while (values->hasNext()) cookies->addHeader("Cookie", values->next());
    if (!cookies->containsHeader("Cookie")) return result;
    return net::HeaderAddingHandler::createHeaderAddingUrl(result, nullptr, cookies);
}

}  // namespace tandrix
