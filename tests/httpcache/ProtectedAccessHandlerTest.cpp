/*
 * Drives the access gate with hand-built requests and reads back whether it answered them itself.
 * run() turns a client address and an optional Host into a request, calls handle(), and copies the
 * result into an Outcome. An unhandled request has passed the gate; a handled one was refused with
 * 403.
 */
#include "httpcache/ProtectedAccessHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayOutputStream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using httpcache::ProtectedAccessHandler;

namespace {

struct Outcome {
    bool handled;
    int status;
    std::string reason;
};

// A missing host adds no Host field at all, which the gate treats differently from an empty one.
Outcome run(ProtectedAccessHandler& gate, const std::string& client, const std::optional<std::string>& host) {
    httpserver::HttpFields fields;
    if (host) fields.add("Host", *host);
    httpserver::HttpRequest request("GET", "/api/x", 1, 1, fields, nullptr, nullptr);
    request.setRemoteAddress(boost::asio::ip::make_address(client), 5000);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    gate.handle("/api/x", "", request, response);
    return {request.isHandled(), response.getStatus(), response.getReason()};
}

}  // namespace

TEST(ProtectedAccessHandler, OnlyLoopbackClientsPass) {
    ProtectedAccessHandler gate;
    struct Case {
        const char* client;
        bool passes;
    } cases[] = {
        {"127.0.0.1", true},  {"127.1.2.3", true},      {"::1", true},          {"::ffff:127.0.0.1", true},
        {"192.168.1.5", false}, {"10.0.0.1", false},    {"::ffff:10.0.0.1", false}, {"fe80::1", false},
    };
    for (const auto& c : cases) {
        // The root context's gate ignores Host: proxy requests name the origin there.
        Outcome o = run(gate, c.client, std::string("www.example.com"));
        EXPECT_EQ(!o.handled, c.passes) << c.client;
        if (!c.passes) {
            EXPECT_EQ(o.status, 403) << c.client;
            EXPECT_EQ(o.reason, "ProtectedAccessHandler");
        }
    }
}

TEST(ProtectedAccessHandler, ProtectedContextAlsoRefusesForeignHostNames) {
    // With the flag set, Host is checked as well, and "myhost" is accepted beside the loopback
    // names.
    ProtectedAccessHandler gate(true, "myhost");
    // Port and letter case do not count, but the whole name must match, so
    // "localhost.evil.example" is refused. No Host passes, an empty one does not.
    struct Case {
        std::optional<std::string> host;
        bool passes;
    } cases[] = {
        {std::string("localhost:8001"), true}, {std::string("LOCALHOST"), true}, {std::string("127.0.0.1:8001"), true},
        {std::string("[::1]:8001"), true},     {std::string("myhost"), true},    {std::nullopt, true},
        {std::string("evil.example"), false},  {std::string("evil.example:8001"), false},
        {std::string("localhost.evil.example"), false}, {std::string("10.0.0.1"), false}, {std::string(""), false},
    };
    for (const auto& c : cases) {
        Outcome o = run(gate, "127.0.0.1", c.host);
        EXPECT_EQ(!o.handled, c.passes) << c.host.value_or("<none>");
        if (!c.passes) {
            EXPECT_EQ(o.status, 403);
        }
    }
    // An acceptable Host does not help a client that is not on loopback.
    EXPECT_TRUE(run(gate, "192.168.1.5", std::string("localhost")).handled);
}
