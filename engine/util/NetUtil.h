#pragma once
// Network helpers: the rate of an input stream within byte and time bounds,
// whether an address belongs to this machine, the local interface addresses,
// repair of URIs whose "//" was collapsed to "/", and URLs whose connections
// use a fixed redirect policy. URLs whose connections carry extra request
// headers are net::HeaderAddingHandler's, beside the header sets they read.

#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {

class NameableTimer;

class NetUtil {
public:
    using Address = boost::asio::ip::address;

    // Opens the wrapped URL's connections with a fixed per-connection
    // redirect policy for HTTP connections.
    class NoDefaultRedirectHandler : public platform::URLStreamHandler {
    public:
        NoDefaultRedirectHandler(platform::URL url, bool follow);
        std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& ignored) override;

    private:
        platform::URL url_;
        bool follow_;
    };

    NetUtil() = delete;

    // Bytes per millisecond read from in, not counting the first read (which
    // only marks the start), until maxBytes were counted, maxMilliseconds
    // passed (the reading thread is interrupted then), the stream ended or an
    // I/O failure ended it. NaN when fewer than minBytes were counted or no
    // read completed; 0 when nothing was counted. The span is timed below the
    // millisecond, so a fast stream still gives its rate. timer (may be null) runs the
    // deadline; without one a timer of this call's own is used.
    // IllegalArgumentException "minBytes must be greater than or equal to
    // zero", "maxBytes must be greater than or equal to minBytes",
    // "maxMilliseconds must be greater than or equal to zero".
    static double measureRate(platform::InputStream& in, int64_t minBytes, int64_t maxBytes, int64_t maxMilliseconds,
                              const std::shared_ptr<NameableTimer>& timer);

    // Whether the address is this machine's: loopback (127.0.0.0/8, ::1, and
    // their IPv4-mapped forms), the local host name's address, or an address
    // of a local interface.
    static bool isLocal(const Address& address);
    // Discovered once per process.
    static std::vector<Address> getLocalInterfaceAddresses();

    // scheme:/host/path becomes scheme://host/path; anything else stays.
    static std::string fixWgetSlashCompressedUri(const std::string& uri);

    // A URL with url's text whose HTTP connections follow redirects as
    // follow says.
    static platform::URL createNoDefaultRedirectUrl(const platform::URL& url, bool follow);
};

}  // namespace util
