#pragma once
// The gate of the peer service: requests from this machine itself (any
// address NetUtil::isLocal knows as its own) are answered 403
// "ExternalOnlyAccessHandler", so the engine never fetches from its own
// peer service; others pass on.

#include "httpserver/AbstractHttpHandler.h"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>

namespace tandrix {

class ExternalOnlyAccessHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* REASON = "ExternalOnlyAccessHandler";
    using LocalTest = std::function<bool(const boost::asio::ip::address&)>;

    // NetUtil::isLocal decides.
    ExternalOnlyAccessHandler();
    // Another test of "this machine's address" (tests).
    explicit ExternalOnlyAccessHandler(LocalTest isLocal);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "ExternalOnlyAccessHandler"; }

private:
    LocalTest isLocal_;
};

}  // namespace tandrix
