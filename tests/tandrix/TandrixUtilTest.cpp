/*
 * Checks the text helpers of TandrixUtil, largely by tables of inputs and expected results: taking
 * `vrell:` annotations out of a URL, adding, removing and recognising the `vrell.` host prefix,
 * and building host patterns from a domain. The annotation removal is checked twice, against
 * results written out by hand and against extractByPattern, a slow loop over the regular
 * expression whose remaining text and collected parameters both have to match. The tests share no
 * mutable state, so they can run in any order.
 */
#include "tandrix/util/TandrixUtil.h"

#include "platform/Exception.h"

#include "support/TestText.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using tandrix::util::TandrixUtil;
using Params = TandrixUtil::Params;

namespace {

// The annotation removal done the slow way, with the pattern itself: search
// from the start, cut the match but its first character, start again.
std::string extractByPattern(const std::string& url, Params& params) {
    // Compiled at the first call and kept, since the loop below searches with it many times over.
    static const boost::regex pattern(TandrixUtil::VRELL_PARAM_PAT, boost::regex::perl);
    std::string text = url;
    boost::smatch m;
    // The search starts over from the front after every cut, because the separator that was kept
    // may now stand directly before another annotation. Values are appended, so a repeated name
    // collects its values in the order of the text.
    while (boost::regex_search(text, m, pattern)) {
        params[m[1].str()].push_back(m[2].str());
        // Both numbers have to be taken before text is assigned: the iterators in m point into the
        // old string and are no longer valid afterwards.
        size_t at = static_cast<size_t>(m[0].first - text.cbegin());
        size_t length = static_cast<size_t>(m[0].second - m[0].first);
        text = text.substr(0, at + 1) + text.substr(at + length);
    }
    // Removing the last annotation can leave its separator hanging: `?x=1&vrell:goalkbps=300`
    // becomes `?x=1&` and then `?x=1`. Just one character is dropped, and none when nothing was
    // cut, so `?a=1&` stays as it is.
    if (text != url && !text.empty() && (text.back() == '&' || text.back() == '?')) text.pop_back();
    return text;
}

}  // namespace

TEST(TandrixUtil, ExtractTandrixParamsTakesTheAnnotationsOff) {
    struct Case {
        std::string url;
        std::string expected;
        Params params;
    };
    const std::string base = "http://example.com/clip.mov";
    // The colon may be written `:`, `%3A` or `%3a`, and the spellings can be mixed under one name.
    // Duplicates are kept, an empty value is still a value, and a value may hold `:`, `/`, `?` and
    // `=`.
    const std::vector<Case> cases = {
        {base + "?vrell:src=m1&x=1", base + "?x=1", {{"src", {"m1"}}}},
        {base + "?x=1&vrell:goalkbps=300", base + "?x=1", {{"goalkbps", {"300"}}}},
        {base + "?vrell%3Asrc=a&vrell:src=b", base, {{"src", {"a", "b"}}}},
        {base + "?vrell%3asrc=a", base, {{"src", {"a"}}}},
        {base + "?vrell:src=&x=1", base + "?x=1", {{"src", {""}}}},
        {base + "?x=1&vrell:src=a&vrell:goalkbps=8&y=2", base + "?x=1&y=2", {{"goalkbps", {"8"}}, {"src", {"a"}}}},
        {base + "?vrell:src=a&vrell:src=a", base, {{"src", {"a", "a"}}}},
        {base + "?vrell:src=http://m.example.com/a?b=c", base, {{"src", {"http://m.example.com/a?b=c"}}}},
        // Not annotations: after "#", a missing colon, no name, no "=".
        {base + "#vrell:src=a", base + "#vrell:src=a", {}},
        {base + "?vrellsrc=a", base + "?vrellsrc=a", {}},
        {base + "?vrell:=a", base + "?vrell:=a", {}},
        {base + "?vrell:src", base + "?vrell:src", {}},
        {base + "?vrell%3Bsrc=a", base + "?vrell%3Bsrc=a", {}},
        // A text without annotations keeps even its trailing "&".
        {base + "?a=1&", base + "?a=1&", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        // A fresh map for each case: the comparison covers the whole map, so an expected `{}` also
        // proves that a near miss added no entry.
        Params params;
        EXPECT_EQ(TandrixUtil::extractTandrixParams(c.url, params), c.expected) << c.url;
        EXPECT_EQ(params, c.params) << c.url;
    }
}

TEST(TandrixUtil, ExtractTandrixParamsAgreesWithThePatternOnAwkwardTexts) {
    // No expected results stand here, as the pattern decides them. The texts crowd separators
    // together, break off inside an annotation, repeat names, and put line ends and characters
    // outside ASCII where a hand-written scanner could part ways with the regular expression.
    const std::vector<std::string> texts = {
        "??vrell:a=1",           "&vrell:a=1?vrell:b=2", "?vrell:a=1&&vrell:b=2", "?vrell:a=1&vrell:b",
        "?vrell:a=?vrell:b=2",   "x?&vrell:a=1&",        "?vrell:a_1=%26&vrell%3Ab=",
        "?vrell:a=1&vrell:a=2&", "&&&",                  "?vrell:vrell:a=1",      "?vrell:a=1&vrel",
        "a?vrell?vrell:b=2",     "?vrell:é=1&vrell:b=2", "?vrell:a=\n&vrell:b=\r",
    };
    for (const auto& text : texts) {
        Params fast, slow;
        EXPECT_EQ(TandrixUtil::extractTandrixParams(text, fast), extractByPattern(text, slow)) << text;
        EXPECT_EQ(fast, slow) << text;
    }
}

TEST(TandrixUtil, VrellHostPrefix) {
    struct Case {
        std::string url;
        bool prefixed;
        std::string added;
        std::string removed;
    };
    const std::vector<Case> cases = {
        {"http://example.com/a", false, "http://vrell.example.com/a", "http://example.com/a"},
        {"http://vrell.example.com/a", true, "http://vrell.example.com/a", "http://example.com/a"},
        {"https://vrell.example.com:8443/a?b", true, "https://vrell.example.com:8443/a?b",
         "https://example.com:8443/a?b"},
        // The prefix counts only when a dotted rest is left after it.
        {"http://vrell.com", false, "http://vrell.vrell.com", "http://vrell.com"},
        {"http://vrell.com/a.b", true, "http://vrell.com/a.b", "http://com/a.b"},
        {"http://localhost/a.b", false, "http://vrell.localhost/a.b", "http://localhost/a.b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TandrixUtil::isVrellHostUri(c.url), c.prefixed) << c.url;
        EXPECT_EQ(TandrixUtil::addVrellHost(c.url), c.added) << c.url;
        EXPECT_EQ(TandrixUtil::removeVrellHost(c.url), c.removed) << c.url;
    }
    // The scheme must open the text, not a later line of it.
    for (const std::string bad : {"example.com/a", "http://localhost/", "://a.b", "http:/a.b", "http://.a", "",
                                  "\r\ntp://exa/clip.mov", " http://vrell.a.b"}) {
        // The message repeats the input in full, line breaks and leading blanks included.
        std::string expected = "Not parseable as a URL at all: " + bad;
        EXPECT_EQ(testsupport::messageOf([&] { TandrixUtil::addVrellHost(bad); }), expected);
        EXPECT_EQ(testsupport::messageOf([&] { TandrixUtil::removeVrellHost(bad); }), expected);
        EXPECT_THROW(TandrixUtil::isVrellHostUri(bad), platform::ParseException) << bad;
    }
}

TEST(TandrixUtil, HostPatternsOfTheMakersDomain) {
    // Has to outlive the table below, whose rows refer to the patterns inside it.
    const auto p = TandrixUtil::HostPatterns::build("tandrix.net", "");
    struct Case {
        // A reference and not a copy, because the host check further down tells the patterns apart
        // by their addresses.
        const boost::regex& pattern;
        std::string url;
        bool found;
    };
    // The first pattern takes http and https with port 80 or 443, and wants `/vrell/` directly
    // after the host. The config rows are stricter: http alone, with no port, an empty one or 80.
    const std::vector<Case> cases = {
        {p.tandrixNet, "http://tandrix.net/vrell/http://example.com/a", true},
        {p.tandrixNet, "https://www.tandrix.net:443/vrell/x", true},
        {p.tandrixNet, "http://stage4.tandrix.net/vrell/x", true},
        {p.tandrixNet, "http://demo.tandrix.net:80/vrell/x", true},
        {p.tandrixNet, "http://stage.tandrix.net/vrell/x", false},
        {p.tandrixNet, "http://tandrix.net:8080/vrell/x", false},
        {p.tandrixNet, "http://tandrix.net.example.com/vrell/x", false},
        {p.tandrixNet, "http://tandrixxnet/vrell/x", false},
        {p.tandrixNet, "http://tandrix.net/other/vrell/x", false},
        {p.config, "http://config.tandrix.net/x", true},
        {p.config, "http://config.tandrix.net:/x", true},
        {p.config, "http://config.tandrix.net:80/x", true},
        {p.config, "https://config.tandrix.net/x", false},
        {p.config, "http://config.tandrix.net:8080/x", false},
        {p.proxyApi, "http://proxyapi.tandrix.net/x", true},
        {p.services, "http://services.tandrix.net:80/x", true},
        {p.services, "http://www.services.tandrix.net/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(boost::regex_search(c.url, c.pattern), c.found) << c.url;
    // The handlers look at the fixed host first and build the URI text only
    // when the request's host begins with it: every URL a pattern matches
    // has such a host.
    const std::vector<std::pair<const boost::regex*, std::string>> fixed = {
        {&p.config, p.configHost}, {&p.proxyApi, p.proxyApiHost}, {&p.services, p.servicesHost}};
    EXPECT_EQ(p.configHost, "config.tandrix.net");
    for (const auto& c : cases) {
        for (const auto& [pattern, host] : fixed) {
            if (pattern != &c.pattern || !c.found) continue;
            const size_t start = c.url.find("://") + 3;
            EXPECT_TRUE(c.url.substr(start, c.url.find_first_of(":/", start) - start).starts_with(host)) << c.url;
        }
    }
    // The match respects case, begins at the start of the host and needs the complete domain.
    for (const std::string host : {"CONFIG.tandrix.net", "xconfig.tandrix.net", "config.tandrix.ne"})
        EXPECT_FALSE(boost::regex_search("http://" + host + "/x", p.config)) << host;

    // The dot of a given domain is matched literally, so `exampleXorg` does not pass for
    // `example.org`.
    auto other = TandrixUtil::HostPatterns::build("example.org", "");
    EXPECT_TRUE(boost::regex_search(std::string("http://www.example.org/vrell/a"), other.tandrixNet));
    EXPECT_FALSE(boost::regex_search(std::string("http://www.exampleXorg/vrell/a"), other.tandrixNet));
    EXPECT_TRUE(boost::regex_search(std::string("http://config.example.org/"), other.config));
    // A host expression of its own replaces the host part of the first pattern, while scheme,
    // ports and `/vrell/` are still put around it. The config pattern keeps following the domain.
    auto custom = TandrixUtil::HostPatterns::build("example.org", "cdn\\d\\.example\\.org");
    EXPECT_EQ(custom.tandrixNetPat, "^https?://cdn\\d\\.example\\.org(:(80|443))?/vrell/");
    EXPECT_TRUE(boost::regex_search(std::string("http://cdn1.example.org/vrell/a"), custom.tandrixNet));
    EXPECT_TRUE(boost::regex_search(std::string("http://config.example.org/"), custom.config)) << "not from hostRe";
}
