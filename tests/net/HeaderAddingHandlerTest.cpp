/*
 * Checks that a URL made by createHeaderAddingUrl opens connections that send extra request
 * headers, judged by what a local origin received. The first header set supplies properties to
 * set, the second properties to add.
 */
#include "net/HeaderAddingHandler.h"

#include "net/HttpHeadersImpl.h"
#include "platform/HttpURLConnection.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using net::HeaderAddingHandler;

TEST(HeaderAddingHandlerTest, ConnectionsCarryTheSetAndAddedHeaders) {
    testsupport::TestOrigin origin;
    origin.putContent("/x", "x");
    auto sets = std::make_shared<net::HttpHeadersImpl>();
    // Of two pairs with the same name in this set, one header is sent and it has the first value.
    // The second set sends both of its values in order.
    sets->addHeader("X-Set", "first");
    sets->addHeader("X-Set", "second");
    auto adds = std::make_shared<net::HttpHeadersImpl>();
    adds->addHeader("X-Add", "one");
    adds->addHeader("X-Add", "two");
    platform::URL plain(origin.url("/x"));
    platform::URL u = HeaderAddingHandler::createHeaderAddingUrl(plain, sets, adds);
    EXPECT_EQ(u.toExternalForm(), plain.toExternalForm());
    auto c = std::dynamic_pointer_cast<platform::HttpURLConnection>(u.openConnection());
    ASSERT_TRUE(c);
    // Opening applies the headers but does not connect yet, so the caller can still change the
    // request.
    EXPECT_FALSE(c->isConnected());
    EXPECT_EQ(c->getResponseCode(), 200);
    auto seen = origin.lastRequest();
    int setCount = 0;
    std::vector<std::string> added;
    for (const auto& [k, v] : seen->headers) {
        if (k == "X-Set") ++setCount;
        if (k == "X-Add") added.push_back(v);
    }
    EXPECT_EQ(setCount, 1);
    EXPECT_EQ(seen->header("X-Set"), "first");
    EXPECT_EQ(added, (std::vector<std::string>{"one", "two"}));

    // Either set may be null, which adds no headers.
    auto none = HeaderAddingHandler::createHeaderAddingUrl(plain, nullptr, nullptr).openConnection();
    EXPECT_NE(none, nullptr);
}
