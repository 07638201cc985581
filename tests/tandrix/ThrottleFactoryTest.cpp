/*
 * Checks how the throttle factories turn a URI's annotations into rate limits. The annotations go
 * into a TandrixParameterContext under the URI, and the factory reads them there when it is asked
 * for a throttle. Download throttles are shared per URI and keep the rate they were made with,
 * while client throttles are made anew for each request. A null pointer means no limit, and it is
 * the answer whenever no usable rate is found.
 */
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/NopThrottleFactory.h"

#include "tandrix/TandrixParameterContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tandrix::DefaultThrottleFactory;
using tandrix::NopThrottleFactory;
using tandrix::TandrixParameterContext;
using Params = TandrixParameterContext::Params;

namespace {

const std::string URI = "http://example.com/clip.mov";

// Turns a missing throttle into an empty optional, so that "no throttle" and a rate can stand in
// one table column.
std::optional<double> rateOf(const std::shared_ptr<throttle::Throttle>& t) {
    if (!t) return std::nullopt;
    return t->getMaxRate();
}

}  // namespace

TEST(DefaultThrottleFactory, OneDownloadThrottleAtTheGoalAndAClientThrottlePerStream) {
    auto context = std::make_shared<TandrixParameterContext>();
    context->addParams(URI, Params{{"goalkbps", {"800"}}});
    DefaultThrottleFactory factory(context);

    auto first = factory.createDownloadThrottle(URI);
    ASSERT_TRUE(first);
    // The annotation counts kilobits and the throttle works with an eighth of that: 800 / 8 = 100.
    EXPECT_EQ(first->getMaxRate(), 100.0);
    // Compares pointers: repeated requests have to return the same object, or parallel downloads
    // of one URI would each get the full rate.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(factory.createDownloadThrottle(URI), first);

    context->addParams(URI, Params{{"clientkbps", {"400"}}});
    auto a = factory.createClientThrottle(URI);
    auto b = factory.createClientThrottle(URI);
    EXPECT_EQ(rateOf(a), 50.0);
    EXPECT_EQ(rateOf(b), 50.0);
    EXPECT_NE(a, b) << "client throttles are not shared";
    EXPECT_NE(a, first);

    // A later goal does not change the throttle made for the URI.
    context->addParams(URI, Params{{"goalkbps", {"1600"}}});
    EXPECT_EQ(factory.createDownloadThrottle(URI), first);
    EXPECT_EQ(first->getMaxRate(), 100.0);
}

TEST(DefaultThrottleFactory, RatesFromTheAnnotations) {
    struct Case {
        const char* what;
        Params params;
        std::optional<double> download;
        std::optional<double> client;
    };
    // With both annotations the client gets the lower rate: goal 400 and client 800 give 50, not
    // 100. Of several goals the last one counts, so 100 and 200 give 200 / 8 = 25. A goal that is
    // no number, negative, zero or NaN is treated as absent, which leaves a valid client rate in
    // force.
    const std::vector<Case> cases = {
        {"no annotations", {}, std::nullopt, std::nullopt},
        {"goal and client", {{"goalkbps", {"800"}}, {"clientkbps", {"400"}}}, 100.0, 50.0},
        {"client lower than goal", {{"goalkbps", {"400"}}, {"clientkbps", {"800"}}}, 50.0, 50.0},
        {"client only", {{"clientkbps", {"400"}}}, std::nullopt, 50.0},
        {"goal only", {{"goalkbps", {"800"}}}, 100.0, 100.0},
        {"the most recent goal", {{"goalkbps", {"100", "200"}}}, 25.0, 25.0},
        {"a goal that is no number", {{"goalkbps", {"fast"}}}, std::nullopt, std::nullopt},
        {"a negative goal", {{"goalkbps", {"-5"}}}, std::nullopt, std::nullopt},
        {"a zero goal", {{"goalkbps", {"0"}}}, std::nullopt, std::nullopt},
        {"NaN", {{"goalkbps", {"NaN"}}, {"clientkbps", {"Infinity"}}}, std::nullopt, std::nullopt},
        {"a negative goal does not overrule the client rate", {{"goalkbps", {"-5"}}, {"clientkbps", {"400"}}},
         std::nullopt, 50.0},
        {"a huge goal", {{"goalkbps", {"1e300"}}}, 1.25e299, 1.25e299},
    };
    for (const auto& c : cases) {
        // A new context and factory for each row, since a download throttle once made for the URI
        // would keep its rate.
        auto context = std::make_shared<TandrixParameterContext>();
        context->addParams(URI, c.params);
        DefaultThrottleFactory factory(context);
        EXPECT_EQ(rateOf(factory.createDownloadThrottle(URI)), c.download) << c.what;
        EXPECT_EQ(rateOf(factory.createClientThrottle(URI)), c.client) << c.what;
    }
}

TEST(DefaultThrottleFactory, NoThrottleForAnEmptyUriOrWithoutAParameterContext) {
    auto context = std::make_shared<TandrixParameterContext>();
    // Annotations do exist for the empty URI, so the missing throttle below comes from the URI
    // itself and not from a lack of parameters.
    context->addParams("", Params{{"clientkbps", {"400"}}});
    context->addParams(URI, Params{{"goalkbps", {"800"}}});
    DefaultThrottleFactory factory;
    EXPECT_FALSE(factory.createDownloadThrottle(URI));
    EXPECT_FALSE(factory.createClientThrottle(URI));
    // The context may arrive after construction. The earlier null answer for the same URI is not
    // remembered: the next request gets its 100.
    factory.setParameterContext(context);
    EXPECT_FALSE(factory.createClientThrottle(""));
    EXPECT_EQ(rateOf(factory.createDownloadThrottle(URI)), 100.0);
}

TEST(DefaultThrottleFactory, ConnectionsOfOneUriAskingAtOnceShareOneThrottle) {
    auto context = std::make_shared<TandrixParameterContext>();
    context->addParams(URI, Params{{"goalkbps", {"800"}}});
    DefaultThrottleFactory factory(context);
    // Sized before the threads start, so that every thread writes a slot of its own and the vector
    // needs no lock. The slots are read after the joins.
    std::vector<std::shared_ptr<throttle::Throttle>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = factory.createDownloadThrottle(URI); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::shared_ptr<throttle::Throttle>>(got.begin(), got.end()).size(), 1u);
    // Eight null pointers would also form a set of size one, so the throttle itself is checked
    // too.
    EXPECT_TRUE(got[0]);
}

TEST(NopThrottleFactory, NeverThrottles) {
    NopThrottleFactory factory;
    EXPECT_FALSE(factory.createDownloadThrottle(URI));
    EXPECT_FALSE(factory.createClientThrottle(URI));
}
