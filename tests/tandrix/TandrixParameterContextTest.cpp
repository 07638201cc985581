/*
 * Checks the store that remembers page parameters for each URL. Values of one name are kept
 * without duplicates from the oldest to the newest, and both the values per name and the number of
 * URLs are bounded. Whatever was used longest ago is dropped first.
 */
#include "tandrix/TandrixParameterContext.h"

#include <gtest/gtest.h>

#include <string>

using tandrix::TandrixParameterContext;
using Params = TandrixParameterContext::Params;

TEST(TandrixParameterContext, RecordsDistinctValuesLeastRecentFirst) {
    TandrixParameterContext context;
    const std::string url = "http://example.com/clip.mov";
    EXPECT_TRUE(context.getParams(url).empty());

    context.addParams(url, Params{{"src", {"a", "b"}}, {"goalkbps", {"100"}}});
    // A repeated value moves to the end and is not stored twice: a, b plus c gives a, b, c, and
    // adding a again gives b, c, a.
    context.addParams(url, Params{{"src", {"c", "a"}}, {"goalkbps", {"200"}}});
    Params expected{{"src", {"b", "c", "a"}}, {"goalkbps", {"100", "200"}}};
    EXPECT_EQ(context.getParams(url), expected);
    // The rate is taken from the newest value, 200, not from the first.
    EXPECT_EQ(context.getGoalThrottleRate(url), 200.0);
    EXPECT_TRUE(context.getParams("http://example.com/other").empty());
}

TEST(TandrixParameterContext, KeepsTwentyValuesPerName) {
    TandrixParameterContext context;
    const std::string url = "http://example.com/clip.mov";
    // One more value than the limit, so m1 is pushed out and m2 becomes the first.
    for (int i = 1; i <= 21; ++i) context.addParams(url, Params{{"src", {"m" + std::to_string(i)}}});
    auto src = context.getParams(url)["src"];
    ASSERT_EQ(src.size(), 20u);
    EXPECT_EQ(src.front(), "m2");
    EXPECT_EQ(src.back(), "m21");
}

TEST(TandrixParameterContext, RecordsTheAnnotationsOfAnAnnotatedUrlAsWritten) {
    TandrixParameterContext context;
    const std::string url = "http://example.com/clip.mov";
    // The escaped colon in the first name is decoded, so both names count as src, while the values
    // keep their escapes.
    context.addParams(url, url + "?vrell%3Asrc=http%3A%2F%2Fm.example.com%2Fa&vrell:src=b&vrell:goalkbps=fast");
    Params expected{{"src", {"http%3A%2F%2Fm.example.com%2Fa", "b"}}, {"goalkbps", {"fast"}}};
    EXPECT_EQ(context.getParams(url), expected);
    // A goal that is not a number gives a rate of 0.
    EXPECT_EQ(context.getGoalThrottleRate(url), 0.0);
}

TEST(TandrixParameterContext, KeepsAtMostItsBoundOfUrlsLeastRecentlyUsedGoingFirst) {
    TandrixParameterContext context(nullptr, 3, TandrixParameterContext::SCRUB_PERIOD);
    for (const char* u : {"u1", "u2", "u3"}) context.addParams(u, Params{{"src", {u}}});
    EXPECT_FALSE(context.getParams("u1").empty());  // a use: u2 is now the eldest
    context.addParams("u4", Params{{"src", {"x"}}});
    EXPECT_TRUE(context.getParams("u2").empty());
    EXPECT_FALSE(context.getParams("u1").empty());
    EXPECT_FALSE(context.getParams("u4").empty());
}
