// The instance readers of HttpHeadersParser over response headers taken
// from a server: any value must give a value or the unknown answer; only
// an unreadable Last-Modified may fail, with the invalid-argument failure.
// The first input byte picks the response code and the request method, the
// rest is split at NUL bytes into the values of Content-Length,
// Content-Range, Retry-After, Last-Modified and Content-MD5.

#include "FuzzSupport.h"
#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"

#include <memory>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t selector = input.byte();
    static constexpr int32_t codes[] = {200, 206, 416, 304, 404, -1, 0, 999};
    const int32_t code = codes[selector & 7];
    auto headers = std::make_shared<net::HttpHeadersImpl>(code, "x", (selector & 8) ? "HEAD" : "GET");

    static constexpr const char* names[] = {"Content-Length", "Content-Range", "Retry-After", "Last-Modified",
                                            "Content-MD5"};
    std::string_view rest = input.rest();
    for (const char* name : names) {
        const size_t nul = rest.find('\0');
        headers->addHeader(name, std::string(rest.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    net::HttpHeadersParser parser(headers, [] { return int64_t{1700000000000}; });
    const int64_t fileSize = parser.getFileSize();
    fuzzsupport::check(fileSize >= -1, "negative file size", std::to_string(fileSize));
    std::optional<util::Range> contentRange = parser.getContentRange();
    if (contentRange) {
        fuzzsupport::check(!contentRange->isMinNegInf() && contentRange->getMin() >= 0, "content range below 0",
                           contentRange->toString());
    }
    (void)parser.getRetryAfter();
    (void)parser.getContentMd5();
    try {
        (void)parser.getLastModified();
    } catch (const platform::IllegalArgumentException&) {
    }
    return 0;
}
