// Any web page can send requests to the page services. Arbitrary request
// URIs are handed, as a local browser's proxy requests, to the multi-source
// link handler, the proxy API (prefetch only; nothing is connected, the
// proxy handler being absent) and the bit-rate selection (without
// measurement): each answers with a well-formed response or leaves the
// request, never failing with anything but the response layer's refusal of
// a header that is no header text; a multi-source link's redirect never
// carries a vrell: annotation.
//
// Input: a selector byte, then the request URI text.

#include "FuzzSupport.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "tandrix/BitRateSelectHandler.h"
#include "tandrix/PageTargets.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixDotNetHandler.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixProxyApiHandler.h"
#include "tandrix/util/TandrixUtil.h"

#include <memory>
#include <string>

namespace {

struct Handlers {
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    tandrix::PropertiesTandrixProxyFilter filter;
    httpcache::HttpCacheParameters params;
    std::unique_ptr<tandrix::TandrixDotNetHandler> dotNet;
    std::unique_ptr<tandrix::TandrixProxyApiHandler> proxyApi;
    std::unique_ptr<tandrix::BitRateSelectHandler> bitRate;
    Handlers() {
        // No name is looked up for a page's target.
        platform::SystemProperties::setProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY, "true");
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>());
        filter.load(tandrix::PropertiesTandrixProxyFilter::Table{{"handle.url.white.1", "."}});
        params.setVersionString(std::string("Korvane 4.2.0"));
        dotNet = std::make_unique<tandrix::TandrixDotNetHandler>(context, nullptr, filter);
        proxyApi = std::make_unique<tandrix::TandrixProxyApiHandler>(context, params, nullptr, filter);
        bitRate = std::make_unique<tandrix::BitRateSelectHandler>(context, "Korvane 4.2.0");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: its timers' threads would outlive the thread records
    // torn down at exit.
    static Handlers& h = *new Handlers();
    fuzzsupport::Input input(data, size);
    const uint8_t selector = input.byte();
    std::string uri(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    if (selector & 0x80) uri = "http://www." + tandrix::util::TandrixUtil::getDomain() + "/vrell/" + uri;
    // The measurement would go to the network.
    if (uri.find("measureFirst") != std::string::npos || uri.find("ratemeasure") != std::string::npos) return 0;
    httpserver::HttpRequest request((selector & 0x40) ? "POST" : "GET", uri, 1, 1, {}, nullptr, nullptr);
    request.setRemoteAddress(boost::asio::ip::make_address("127.0.0.1"), 40000);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    const std::string path = request.getDecodedPath();
    try {
        switch (selector % 3) {
            case 0: h.dotNet->handle(path, "", request, response); break;
            case 1: h.proxyApi->handle(path, "", request, response); break;
            default: h.bitRate->handle(path, "", request, response); break;
        }
        if (request.isHandled()) response.complete();
    } catch (const platform::IllegalArgumentException&) {
        // A page-given URL that is no header text, refused by the response layer.
        return 0;
    }
    if (selector % 3 == 0 && response.getStatus() == 302) {
        auto location = response.getHeader("Location");
        fuzzsupport::check(location.has_value(), "redirect without Location", uri);
        tandrix::util::TandrixUtil::Params again;
        fuzzsupport::check(tandrix::util::TandrixUtil::extractTandrixParams(*location, again) == *location,
                           "annotation left in the redirect", uri);
    }
    return 0;
}
