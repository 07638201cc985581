/*
 * Hands requests with chosen client addresses straight to the gate, without a server, and checks
 * that this machine's own addresses are refused and a foreign one is let through.
 */
#include "tandrix/ExternalOnlyAccessHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayOutputStream.h"
#include "util/NetUtil.h"

#include <gtest/gtest.h>

using tandrix::ExternalOnlyAccessHandler;

namespace {

// The handled flag is the verdict: the gate marks a request only when it refuses it, and then
// status and reason must fit. An untouched request would go on to the next handler.
bool refused(ExternalOnlyAccessHandler& gate, const boost::asio::ip::address& client) {
    httpserver::HttpRequest request("GET", "/uri-res/I2R?urn:x", 1, 1, {}, nullptr, nullptr);
    request.setRemoteAddress(client, 4000);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    gate.handle("/I2R", "", request, response);
    if (request.isHandled()) {
        EXPECT_EQ(response.getStatus(), 403);
        EXPECT_EQ(response.getReason(), "ExternalOnlyAccessHandler");
    }
    return request.isHandled();
}

}  // namespace

TEST(ExternalOnlyAccessHandler, RefusesThisMachineAndLetsOthersThrough) {
    ExternalOnlyAccessHandler gate;
    EXPECT_TRUE(refused(gate, boost::asio::ip::make_address("127.0.0.1")));
    EXPECT_TRUE(refused(gate, boost::asio::ip::make_address("127.4.5.6")));
    for (const auto& own : util::NetUtil::getLocalInterfaceAddresses()) EXPECT_TRUE(refused(gate, own)) << own;
    // TEST-NET-3 is never a local interface address.
    EXPECT_FALSE(refused(gate, boost::asio::ip::make_address("203.0.113.9")));
}
