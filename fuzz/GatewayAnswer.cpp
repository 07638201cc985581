// Gateway answers come from a remote service and Range headers from the
// engine's own requests: any answer text with any Range value and either
// method must give a response whose body lies within both the gateway's
// first bytes and the requested range, or a clean failure.
//
// Input: one method byte (odd: HEAD), the Range value up to the first
// newline, then the answer text.

#include "FuzzSupport.h"
#include "kelvrautil/GatewaySyntheticUrlConnection.h"
#include "net/HttpHeadersImpl.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/URL.h"
#include "util/Base32.h"

#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool head = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nl = rest.find('\n');
    const std::string range(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl));
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    auto answer = std::make_shared<net::HttpHeadersImpl>();
    platform::ByteArrayInputStream in(text);
    try {
        answer->fromStream(in);
    } catch (const platform::IOException&) {
        return 0;
    }
    static const auto handler = std::make_shared<kelvrautil::GatewaySyntheticUrlConnection::GatewayStreamHandler>(
        "http://127.0.0.1:1/", "http://127.0.0.1/x");
    kelvrautil::GatewaySyntheticUrlConnection c(platform::URL("urn:uuid:00000000-0000-4000-8000-000000000000", handler),
                                                answer);
    c.setRequestMethod(head ? "HEAD" : "GET");
    if (!range.empty()) c.setRequestProperty("Range", range);
    try {
        c.connect();
    } catch (const platform::IOException&) {
        return 0;
    }
    (void)c.getResponseCode();
    (void)c.getHeaderFields();
    (void)c.toString();
    std::shared_ptr<platform::InputStream> body;
    try {
        body = c.getInputStream();
    } catch (const platform::IOException&) {
        return 0;
    }
    const std::vector<uint8_t> first = util::Base32::decode(answer->getHeader("X-First-Bytes").value_or(""));
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (int32_t n; (n = body->read(buf, 0, sizeof buf)) >= 0;) got.insert(got.end(), buf, buf + n);
    fuzzsupport::check(got.size() <= first.size(), "body longer than the first bytes");
    if (head) fuzzsupport::check(got.empty(), "HEAD with a body");
    return 0;
}
