// The parts of a request URI in each request form: origin form, absolute
// form (proxy requests, with or without a path), authority form (CONNECT)
// and "*"; path parameters after the last segment's ';', the fragment cut.

#include "httpserver/HttpRequest.h"

#include "httpserver/HttpFields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(HttpRequestTest, SplitsTheRequestUriInEveryForm) {
    struct Case {
        std::string uri;
        bool absolute;
        std::string scheme, host;
        int32_t port;
        std::string path, decodedPath, pathParams;
        std::optional<std::string> query;
    };
    const std::vector<Case> cases = {
        {"/a/b?x=1&y", false, "", "", -1, "/a/b", "/a/b", "", "x=1&y"},
        {"/x%20y#frag", false, "", "", -1, "/x%20y", "/x y", "", std::nullopt},
        {"HTTP://Host.Example:81", true, "http", "Host.Example", 81, "/", "/", "", std::nullopt},
        {"http://h?x=1", true, "http", "h", -1, "/", "/", "", "x=1"},
        {"http://user@h:8080/a;p=1/b;q=2?z#f", true, "http", "h", 8080, "/a;p=1/b;q=2", "/a;p=1/b", "q=2", "z"},
        {"http://[::1]:9/v6", true, "http", "[::1]", 9, "/v6", "/v6", "", std::nullopt},
        {"http://h:bad/p", true, "http", "h", -1, "/p", "/p", "", std::nullopt},
        {"http://[::1]/v6", true, "http", "[::1]", -1, "/v6", "/v6", "", std::nullopt},
        {"http://u:pw@a@h:2/", true, "http", "h", 2, "/", "/", "", std::nullopt},
        {"http://u:pw@[fe80::1]:3/", true, "http", "[fe80::1]", 3, "/", "/", "", std::nullopt},
        {"http://h:/", true, "http", "h", -1, "/", "/", "", std::nullopt},
        {"http://h:65536/", true, "http", "h", -1, "/", "/", "", std::nullopt},
        {"ht%tp://h/", false, "", "ht%tp", -1, "", "", "", std::nullopt},
        {"/a+b%2x%41", false, "", "", -1, "/a+b%2x%41", "/a+b%2xA", "", std::nullopt},
        {"secure.example:443", false, "", "secure.example", 443, "", "", "", std::nullopt},
        {"*", false, "", "", -1, "", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        httpserver::HttpRequest request("GET", c.uri, 1, 1, httpserver::HttpFields(), nullptr, nullptr);
        EXPECT_EQ(request.getRequestURI(), c.uri);
        EXPECT_EQ(request.isAbsoluteForm(), c.absolute);
        EXPECT_EQ(request.getScheme(), c.scheme);
        EXPECT_EQ(request.getHost(), c.host);
        EXPECT_EQ(request.getPort(), c.port);
        EXPECT_EQ(request.getPath(), c.path);
        EXPECT_EQ(request.getDecodedPath(), c.decodedPath);
        EXPECT_EQ(request.getPathParams(), c.pathParams);
        EXPECT_EQ(request.getQuery(), c.query);
    }
}

}  // namespace
