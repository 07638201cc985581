#pragma once
// The gate of the contexts only programs on this machine may use: a client
// whose address is not a loopback address is answered 403
// "ProtectedAccessHandler"; a local one passes on to the next handler.
//
// With checkHost (the "protected" context of local pages) the gate also
// refuses a request whose Host line names anything but a loopback address,
// "localhost", the configured local host name or this machine's own name:
// a page of another site that a browser was tricked into resolving to the
// loopback address (DNS rebinding) arrives from the loopback too, but with
// its own host name. The root context takes proxy requests, whose Host is
// the origin's, so it checks only the address.

#include "httpserver/AbstractHttpHandler.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace httpcache {

class ProtectedAccessHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* REASON = "ProtectedAccessHandler";

    explicit ProtectedAccessHandler(bool checkHost = false, std::string localHostName = "localhost");

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "ProtectedAccessHandler"; }

    // Loopback: 127.0.0.0/8, ::1 and their IPv4-mapped forms.
    static bool isLoopback(const boost::asio::ip::address& address);
    // Whether a Host line value names this machine as above.
    bool isLocalHostName(const std::string& hostHeader) const;

private:
    bool checkHost_;
    std::string localHostName_;
};

}  // namespace httpcache
