// The browser's Host header reaches the proxy as any header text. Taking the
// "vrell." mark off it drops exactly the six characters of the mark (any
// letter case) and nothing else, leaves other hosts alone, and gives text the
// request takes as a header value whenever the original was one.
//
// Input: the Host value.

#include "FuzzSupport.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "tandrix/TandrixProxyHandler.h"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string host(reinterpret_cast<const char*>(data), size);
    std::string lower = host.substr(0, 6);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto stripped = tandrix::TandrixProxyHandler::withoutVrellPrefix(host);
    fuzzsupport::check(stripped.has_value() == (lower == "vrell."), "mark seen where there is none, or missed", host);
    if (!stripped) return 0;
    fuzzsupport::check(*stripped == host.substr(6), "more than the mark taken", host);

    bool acceptable = true;
    try {
        httpserver::HttpResponse::checkFieldText(host);
    } catch (const platform::IllegalArgumentException&) {
        acceptable = false;
    }
    if (!acceptable) return 0;
    httpserver::HttpRequest request("GET", "http://" + host + "/", 1, 1, {}, nullptr, nullptr);
    try {
        request.setHeader("Host", *stripped);
    } catch (const platform::IllegalArgumentException&) {
        fuzzsupport::fail("the stripped host is refused", host);
    }
    fuzzsupport::check(request.getHeader("Host") == stripped, "the request keeps another Host", host);
    return 0;
}
