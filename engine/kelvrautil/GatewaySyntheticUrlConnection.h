#pragma once
// A connection of a gateway source: a synthetic HTTP response built from one
// gateway answer (the authority's status and headers as the gateway reported
// them, and a body cut from the first bytes it sent inline in
// "X-First-Bytes", Base32).
//
// The answer is fetched once per source URL by the GatewayStreamHandler:
// gateway base + authority URL, the authority URL cut at its "#" and with
// the bytes never legal in a URL (controls, space, non-ASCII) percent-encoded,
// and only when the result is an http or https URL. A 200 answer is kept for
// every later connection.
//
// connect() (GET or HEAD, else "Unsupported request method: <m>"):
//   answer >= 400        that status, "Content-Length: 0"; getInputStream
//                        throws (FileNotFoundException for 404 and 410)
//   Range parse error    as if no range, with "X-Range-Parse-Error"
//   range past the end   416 "Invalid range", "Content-Range: bytes */<size>"
//   range outside the    503 "Requested range entirely outside available
//   first bytes          bytes", "Retry-After: 0"
// Both of these keep the answer's "X-URI-RES" values: the name-to-locations
// listener reads them from whatever answer a connection gives.
//   otherwise            the answer, with "X-Available-Ranges" and, for a part
//                        of the file, 206 with Content-Length and Content-Range
// Every body lies inside both the requested range and the first bytes, so
// no answer makes a body longer than what was asked.

#include "net/AbstractHttpURLConnection.h"
#include "platform/Monitor.h"
#include "platform/URLStreamHandler.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace net {
class HttpHeaders;
class HttpHeadersImpl;
}  // namespace net

namespace platform {
class ByteArrayInputStream;
}

namespace kelvrautil {

class GatewaySyntheticUrlConnection : public net::AbstractHttpURLConnection {
public:
    class GatewayStreamHandler : public platform::URLStreamHandler {
    public:
        GatewayStreamHandler(std::string gatewayBase, std::string authorityUrl);
        std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& url) override;

        // The URL the gateway is asked; platform::MalformedURLException when
        // it is not http or https.
        static std::string gatewayRequestUrl(const std::string& gatewayBase, const std::string& authorityUrl);

    private:
        const std::string gatewayBase_;
        const std::string authorityUrl_;
        platform::Monitor monitor_;
        std::shared_ptr<net::HttpHeadersImpl> gatewayResponse_;  // guarded by monitor_
    };

    // The answer's header naming name-to-locations services.
    static constexpr const char* URI_RES_HEADER = "X-URI-RES";
    static constexpr const char* CONTENT_URN_HEADER = "X-Content-URN";

    // For the handler and for tests: a connection over a given answer.
    GatewaySyntheticUrlConnection(const platform::URL& url, std::shared_ptr<const net::HttpHeaders> gatewayResponse);
    ~GatewaySyntheticUrlConnection() override;

    void connect() override;
    std::shared_ptr<platform::InputStream> getInputStream() override;
    void disconnect() override;
    std::string toString() const override;

private:
    // Holds monitor_. keepDiscovery: the answer's name-to-locations services
    // stay on the error response too.
    void errorResponse(int32_t code, const std::string& message, bool keepDiscovery);

    mutable platform::Monitor monitor_;
    const std::shared_ptr<const net::HttpHeaders> gatewayResponse_;
    std::vector<uint8_t> firstBytes_;
    std::shared_ptr<platform::ByteArrayInputStream> firstBytesStream_;
    std::exception_ptr exception_;
};

}  // namespace kelvrautil
