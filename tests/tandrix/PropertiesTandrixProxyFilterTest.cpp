/*
 * Checks how numbered rule lists decide about a request, first with the shipped rules and then
 * with tables of a few entries. load() fills white and black lists of URL, header and parameter
 * patterns for two sets, handle and vrell; the "should" calls want a white match and no black one,
 * while the "mustNot" calls report black matches and methods such as POST. The later tests follow
 * the filter's state: what a failed load leaves behind, how long an added pattern lasts, and what
 * a reader sees while patterns are being added.
 */
#include "tandrix/PropertiesTandrixProxyFilter.h"

#include "tandrix/FilterRequest.h"
#include "util/AsyncPersistentProps.h"

#include "platform/Exception.h"
#include "platform/Resources.h"

#include "support/LogCapture.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using tandrix::FilterRequest;
using tandrix::PropertiesTandrixProxyFilter;
using Table = PropertiesTandrixProxyFilter::Table;
using Pairs = FilterRequest::Pairs;

namespace {

// The rules file the engine ships.
Table shippedRules() {
    auto resource = platform::Resources::getEngineResources().getResource("static/proxy.properties");
    // An empty table instead would let the expectations of false hold for the wrong reason, so a
    // missing file ends the test.
    if (!resource) throw std::runtime_error("static/proxy.properties is not built into the engine");
    Table table;
    util::AsyncPersistentProps::parse(resource->getText(), table);
    return table;
}

Table rules(std::initializer_list<std::pair<const std::string, std::string>> entries) { return Table(entries); }

// Headers are kept as a list of pairs, in order and with repeats, which the case of two control
// headers needs.
FilterRequest get(const std::string& uri, Pairs headers = {}) { return FilterRequest("GET", uri, std::move(headers)); }

}  // namespace

TEST(PropertiesTandrixProxyFilter, ShippedRulesDecideAsWritten) {
    PropertiesTandrixProxyFilter filter;
    filter.load(shippedRules());
    struct Case {
        const char* what;
        std::string method;
        std::string uri;
        Pairs headers;
        // The two answers are expected separately, because a request can be handled without being
        // in the vrell set, as the iTunes and QuickTime agents show.
        bool handle;
        bool vrell;
    };
    // A black header wins over a white URL, and of two headers with one name the later decides, so
    // do-vrell followed by no-vrell refuses. "vrell." counts at the start of the host alone; the
    // case with the line break guards against a "^" that also matches at the start of a later
    // line. POST and PUT are turned down even where a white rule fits.
    const std::vector<Case> cases = {
        {"vrell host", "GET", "http://vrell.example.com/clip.mov", {}, true, true},
        {"vrell host over https", "GET", "https://vrell.example.com/clip.mov", {}, true, true},
        {"HEAD of a vrell host", "HEAD", "http://vrell.example.com/clip.mov", {}, true, true},
        {"vrell host refused by header", "GET", "http://vrell.example.com/clip.mov",
         {{"X-Vrell-Control", "no-vrell"}}, false, false},
        {"last of two control headers counts", "GET", "http://example.com/clip.mov",
         {{"X-Vrell-Control", "do-vrell"}, {"X-Vrell-Control", "no-vrell"}}, false, false},
        {"do-vrell header", "GET", "http://example.com/clip.mov", {{"X-Vrell-Control", "do-vrell"}}, true, true},
        {"iTunes agent", "GET", "http://example.com/song.m4a", {{"User-Agent", "iTunes/10.2 (Windows; N)"}}, true,
         false},
        {"iTunes further on in the agent", "GET", "http://example.com/a", {{"User-Agent", "Mozilla/4.0 iTunes"}},
         true, false},
        {"QuickTime agent", "GET", "http://example.com/a.mov", {{"User-Agent", "QuickTime/7.6"}}, true, false},
        {"plain request", "GET", "http://example.com/a", {{"User-Agent", "Mozilla/5.0"}}, false, false},
        {"our /vrell/ link", "GET", "http://www.tandrix.net/vrell/http://example.com/a", {}, true, true},
        {"our host without /vrell/", "GET", "http://www.tandrix.net/download", {}, false, false},
        {"vrell. only later in the URL", "GET", "http://example.com/vrell.x", {}, false, false},
        {"vrell URL after a line break", "GET", "http://example.com/a\nhttp://vrell.example.com/", {}, false, false},
        {"POST to a vrell host", "POST", "http://vrell.example.com/upload", {}, false, false},
        {"PUT with do-vrell", "PUT", "http://example.com/a", {{"X-Vrell-Control", "do-vrell"}}, false, false},
    };
    for (const auto& c : cases) {
        FilterRequest request(c.method, c.uri, c.headers);
        EXPECT_EQ(filter.shouldHandle(request, nullptr), c.handle) << c.what;
        EXPECT_EQ(filter.shouldVrell(request, nullptr), c.vrell) << c.what;
    }
}

TEST(PropertiesTandrixProxyFilter, MustNotAnswersTrueOnlyForBlackRulesAndOtherMethods) {
    PropertiesTandrixProxyFilter filter;
    filter.load(shippedRules());
    // A plain URL is neither wanted nor forbidden: shouldHandle() is false for it too under these
    // rules. The two calls are therefore not each other's opposite, and callers must not replace
    // one by the other.
    EXPECT_FALSE(filter.mustNotHandle(get("http://example.com/a"), nullptr));
    EXPECT_FALSE(filter.mustNotHandle(get("http://vrell.example.com/a"), nullptr));
    EXPECT_TRUE(filter.mustNotHandle(get("http://example.com/a", {{"X-Vrell-Control", "no-vrell"}}), nullptr));
    EXPECT_TRUE(filter.mustNotVrell(get("http://example.com/a", {{"X-Vrell-Control", "no-vrell"}}), nullptr));
    // The host alone would be accepted; it is the method that forbids this request.
    EXPECT_TRUE(filter.mustNotHandle(FilterRequest("POST", "http://vrell.example.com/a", {}), nullptr));
}

TEST(PropertiesTandrixProxyFilter, ParametersComeFromTheQueryStringOnly) {
    Table table = shippedRules();
    // The key pattern is anchored, so the rule looks at the parameter x and not at names that
    // merely contain the letter.
    table["handle.params.black.1.key"] = "^x$";
    table["handle.params.black.1.value"] = "evil";
    PropertiesTandrixProxyFilter filter;
    filter.load(table);

    EXPECT_FALSE(filter.shouldHandle(get("http://vrell.example.com/a?x=evil"), nullptr));
    // Rules see the decoded value: %65 is the letter e, so %65vil reads as evil. The parameter is
    // also found behind another one.
    EXPECT_FALSE(filter.shouldHandle(get("http://vrell.example.com/a?y=1&x=%65vil"), nullptr)) << "decoded";
    // The same x=evil now stands in a form body. It is not read as a parameter, so the black rule
    // finds nothing and the white host decides.
    FilterRequest form("GET", "http://vrell.example.com/a",
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, "x=evil");
    EXPECT_TRUE(filter.shouldHandle(form, nullptr));
    EXPECT_TRUE(form.getQueryParameters().empty());
    EXPECT_EQ(form.getBody(), "x=evil");
}

TEST(PropertiesTandrixProxyFilter, QueryParametersAreFormDecoded) {
    struct Case {
        std::string query;
        Pairs expected;
    };
    // The query is split before it is decoded, so the escaped signs in k=%3D%26 become the value
    // "=&" and separate nothing. A plus sign turns into a blank, a name without "=" gets an empty
    // value, and empty pieces between "&" signs are dropped.
    const Case cases[] = {
        {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
        {"%78=%65vil&flag", {{"x", "evil"}, {"flag", ""}}},
        // A "%" without two hexadecimal digits stays as it is.
        {"p=100%&q=%4&r=%zz&s=%2", {{"p", "100%"}, {"q", "%4"}, {"r", "%zz"}, {"s", "%2"}}},
        {"&&k=%3D%26&", {{"k", "=&"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterRequest::decodeQuery(c.query), c.expected) << c.query;
}

TEST(PropertiesTandrixProxyFilter, ParameterWhiteRulesAndLastValueOfARepeatedName) {
    PropertiesTandrixProxyFilter filter;
    filter.load(rules({{"handle.params.white.1.key", "^go$"},
                       {"handle.params.white.1.value", "^yes$"},
                       {"handle.params.black.1.key", "^stop$"},
                       {"handle.params.black.1.value", ""}}));
    EXPECT_TRUE(filter.shouldHandle(get("http://example.com/a?go=yes"), nullptr));
    // Of a repeated name the last value is tested: go=yes&go=no reads as no, and the reverse order
    // as yes.
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/a?go=yes&go=no"), nullptr));
    EXPECT_TRUE(filter.shouldHandle(get("http://example.com/a?go=no&go=yes"), nullptr));
    // A bare "stop" has an empty value, which the empty pattern accepts, and the black rule then
    // outweighs go=yes.
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/a?go=yes&stop"), nullptr));
    EXPECT_TRUE(filter.mustNotHandle(get("http://example.com/a?stop=1"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, EmptyValuePatternMatchesEveryValue) {
    PropertiesTandrixProxyFilter filter;
    // The empty value counts as an entry of its list. Taken for a missing one, it would leave the
    // key without a partner and load() would throw.
    filter.load(rules({{"handle.header.white.1.key", "Cookie"}, {"handle.header.white.1.value", ""}}));
    EXPECT_TRUE(filter.shouldHandle(get("http://example.com/a", {{"Cookie", "a=b"}}), nullptr));
    EXPECT_TRUE(filter.shouldHandle(get("http://example.com/a", {{"Cookie", ""}}), nullptr));
    // The value pattern would accept this header too, so it is the key that rules it out.
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/a", {{"Accept", "*/*"}}), nullptr));
}

TEST(PropertiesTandrixProxyFilter, AGapEndsAListWhateverTheLineOrder) {
    PropertiesTandrixProxyFilter filter;
    // Numbers are read from 1 until one is missing. The handle list has 1 and 3 but no 2, so it
    // ends after "one"; the vrell list starts at 2 and therefore stays empty.
    filter.load(rules({{"handle.url.white.3", "three"}, {"handle.url.white.1", "one"}, {"vrell.url.black.2", "x"}}));
    EXPECT_EQ(filter.getPatterns("handle.url.white."), std::vector<std::string>{"one"});
    EXPECT_TRUE(filter.getPatterns("vrell.url.black.").empty());
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/three"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, KeyValueLengthMismatchFailsAfterTheListsAreReplaced) {
    struct Case {
        Table table;
        std::string message;
    };
    // The first table has two keys and one value, the second a value without a key. The third has
    // two unequal pairs, and the message names vrell.header.black although handle.params.white
    // would come first in the alphabet, so the order is that of the load and not of the table.
    const std::vector<Case> cases = {
        {rules({{"handle.header.white.1.key", "A"},
                {"handle.header.white.1.value", "1"},
                {"handle.header.white.2.key", "B"}}),
         "Key/Value list length mismatch: handle.header.white."},
        {rules({{"vrell.params.black.1.value", "v"}}), "Key/Value list length mismatch: vrell.params.black."},
        // The first pair in the fixed order is named.
        {rules({{"vrell.header.black.1.key", "k"}, {"handle.params.white.1.key", "k"}}),
         "Key/Value list length mismatch: vrell.header.black."},
    };
    for (const auto& c : cases) {
        PropertiesTandrixProxyFilter filter;
        // Gives the filter a list to lose, so that the check after the failure can tell replaced
        // lists from kept ones.
        filter.load(rules({{"handle.url.white.1", "old"}}));
        try {
            filter.load(c.table);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const platform::ParseException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The old pattern is gone although load() threw. A caller who catches this exception goes
        // on with the new lists, not with the previous rules.
        EXPECT_TRUE(filter.getPatterns("handle.url.white.").empty()) << c.message;
        // Unequal lists leave the filter at work, whereas a pattern that does not compile disables
        // it.
        EXPECT_FALSE(filter.isDisabled());
    }
    // The lists keep what the failed load put there; the unpaired index never matches.
    PropertiesTandrixProxyFilter filter;
    EXPECT_THROW(filter.load(cases[0].table), platform::ParseException);
    EXPECT_TRUE(filter.shouldHandle(get("http://example.com/", {{"A", "1"}}), nullptr));
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/", {{"B", "2"}}), nullptr));
}

TEST(PropertiesTandrixProxyFilter, BadPatternDisablesTheFilterAlsoForPatternsAddedLater) {
    PropertiesTandrixProxyFilter filter;
    filter.load(shippedRules());
    Table table = shippedRules();
    // One value of the shipped table is changed; its open parenthesis makes the expression
    // invalid.
    table["vrell.header.black.1.value"] = "no-(vrell";
    std::string message = testsupport::messageOf([&] { filter.load(table); });
    EXPECT_EQ(message.rfind("bad regular expression: ", 0), 0u) << message;
    EXPECT_TRUE(filter.isDisabled());

    // A valid pattern added now must not bring the disabled filter back.
    filter.addHandleWhiteListUrl("example\\.com");
    // The first request is wanted by the shipped rules, the second by the added pattern, and the
    // third is forbidden by its header. A disabled filter answers false to each question about
    // them, so it neither claims a request nor refuses one.
    for (const auto& request : {get("http://vrell.example.com/a"), get("http://example.com/a"),
                                get("http://example.com/a", {{"X-Vrell-Control", "no-vrell"}})}) {
        EXPECT_FALSE(filter.shouldHandle(request, nullptr));
        EXPECT_FALSE(filter.shouldVrell(request, nullptr));
        EXPECT_FALSE(filter.mustNotHandle(request, nullptr));
        EXPECT_FALSE(filter.mustNotVrell(request, nullptr));
    }

    // A load that succeeds puts the filter back to work.
    filter.load(shippedRules());
    EXPECT_FALSE(filter.isDisabled());
    EXPECT_TRUE(filter.shouldHandle(get("http://vrell.example.com/a"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, StrategyPatternsAddedAfterTheLoadAreHandledUnlessBlack) {
    PropertiesTandrixProxyFilter filter;
    // Shows that added patterns last until the next load, so they have to be added again after it.
    filter.addHandleWhiteListUrl("before-load");
    filter.load(shippedRules());
    EXPECT_FALSE(filter.shouldHandle(get("http://example.com/before-load"), nullptr)) << "a load replaces it";

    // Anchored at the start and open at the end, so the query after ".mov" does no harm. The
    // escaped dots match dots alone.
    filter.addHandleWhiteListUrl("^http://cdn\\.example\\.com/.*\\.mov");
    EXPECT_TRUE(filter.shouldHandle(get("http://cdn.example.com/v/clip.mov?t=1"), nullptr));
    EXPECT_FALSE(filter.shouldHandle(get("http://cdn.example.com/v/clip.mov", {{"X-Vrell-Control", "no-vrell"}}),
                                     nullptr));
    EXPECT_FALSE(filter.shouldHandle(get("http://other.example.com/clip.mov"), nullptr));
    EXPECT_FALSE(filter.shouldVrell(get("http://cdn.example.com/v/clip.mov"), nullptr)) << "handle set only";

    // Other than in load(), a bad pattern costs just itself: the call throws, the filter stays
    // enabled and the patterns added before still match.
    EXPECT_THROW(filter.addHandleWhiteListUrl("(unbalanced"), platform::ParseException);
    EXPECT_FALSE(filter.isDisabled());
    EXPECT_TRUE(filter.shouldHandle(get("http://cdn.example.com/v/clip.mov"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, AFailingLookupLeavesTheFilterAsItWas) {
    PropertiesTandrixProxyFilter filter;
    filter.load(shippedRules());
    // load() also takes a function from key to value, where nullopt stands for a missing key. One
    // key fails here and the others are answered as missing.
    auto failing = [](const std::string& key) -> std::optional<std::string> {
        if (key == "handle.header.white.1.key") throw platform::IOException("unreadable");
        return std::nullopt;
    };
    EXPECT_EQ(testsupport::messageOf([&] { filter.load(failing); }), "unreadable");
    // The shipped URL rules still decide, so no list may be replaced until the lookups have
    // succeeded. This differs from unequal lists, which are found after the replacement.
    EXPECT_TRUE(filter.shouldHandle(get("http://vrell.example.com/a"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, AMatchBeyondTheEnginesLimitCountsAsNoMatchAndIsLogged) {
    PropertiesTandrixProxyFilter filter;
    // Nested repetition that backtracks without end on a long run of x.
    filter.load(rules({{"handle.url.white.1", "(x+x+)+y"}, {"handle.url.white.2", "^http://other/"}}));
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.PropertiesTandrixProxyFilter");
    // No y follows the 2000 x, so the matcher would have to try the many ways of dividing the run
    // among the repeated groups. Running into the limit ends as "no match" and does not throw out
    // of shouldHandle().
    EXPECT_FALSE(filter.shouldHandle(get("http://h/" + std::string(2000, 'x')), nullptr));
    ASSERT_EQ(warnings.lines().size(), 1u);
    // The warning has to name the pattern, so that the costly rule can be found in the table.
    EXPECT_NE(warnings.lines()[0].find("(x+x+)+y"), std::string::npos) << warnings.lines()[0];
    // The overrun does not disable the filter. This URL fits both patterns, and with the y present
    // the first one finds its match.
    EXPECT_TRUE(filter.shouldHandle(get("http://other/" + std::string(20, 'x') + "y"), nullptr));
}

TEST(PropertiesTandrixProxyFilter, DecisionsWhilePatternsAreAddedSeeEachListWhole) {
    PropertiesTandrixProxyFilter filter;
    filter.load(shippedRules());
    std::atomic<bool> done{false};
    std::atomic<int> handled{0};
    std::thread reader([&] {
        // "/p49/" fits the last of the fifty added patterns and none of the others. How often the
        // reader sees it handled depends on timing, so no count is expected.
        FilterRequest request = get("http://cdn.example.com/p49/clip.mov");
        while (!done.load()) {
            if (filter.shouldHandle(request, nullptr)) handled.fetch_add(1);
            // The rule for this host is there from the first load on, so a single false would mean
            // that the reader met a list in the middle of a change.
            EXPECT_TRUE(filter.shouldHandle(get("http://vrell.example.com/a"), nullptr));
        }
    });
    for (int i = 0; i < 50; ++i) filter.addHandleWhiteListUrl("/p" + std::to_string(i) + "/");
    // Has to come before join(), or the reader would never leave its loop.
    done.store(true);
    reader.join();
    // Fifty added patterns and the two white URL patterns of the shipped rules make 52, so a
    // change to the rules file can change this number.
    EXPECT_EQ(filter.getPatterns("handle.url.white.").size(), 52u);
    EXPECT_TRUE(filter.shouldHandle(get("http://cdn.example.com/p49/clip.mov"), nullptr));
}
