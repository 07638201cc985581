/*
 * Checks how mirror URLs are derived for a requested URL from an XML policy document of content
 * groups, cache elements, mirror groups, policies and replace rules. Most tests build a small
 * document, hand it to a builder through a fixed loader, call mirrorsFor and compare both the
 * returned URLs and the logged warnings. The hash is pinned first against reference numbers,
 * because the later tests compute the host they expect with that same function. One test fetches a
 * derived mirror from a local origin, and the last two cover a document that arrives late, is
 * replaced, or is loaded in the background.
 */
#include "tandrix/supplemental/VrellMirrorBuilder.h"

#include "PolicyDocuments.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/URL.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "tandrix/LazyConfigLoader.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <algorithm>
#include <set>

using tandrix::supplemental::VrellMirrorBuilder;
using testsupport::FixedPolicyLoader;
using testsupport::LogCapture;

namespace {

// LogCapture and ScopedLogLevel find the logger by this text. If it differed from the name the
// builder logs under, the captures would stay empty and the warning counts would fail.
const char* LOGGER = "com.ravazivadazizod.tandrix.supplemental.VrellMirrorBuilder";

// Removes order, since results come back shuffled. It also hides duplicates, so a test that cares
// about those has to check the size of the vector as well.
std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Used where the order of the messages is not part of the check, or where their tail is free text.
// Searching backwards from position 0 can match only at the start, so a result of 0 means the line
// has the prefix.
bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// One content group over every URL with one cache of group g (suffix
// example.net, path /svc, set size 10) and policy p (salt "s").
std::string document(const std::string& groupAttributes, const std::string& groupBody,
                     const std::string& extra = "") {
    // The arguments are pasted in unescaped, so they must be valid XML. Extra elements come after
    // g and p and, as the first element of an id counts, cannot override those two.
    return "<mirrors><content-group " + groupAttributes + ">" + groupBody +
           "</content-group><mirror-group id=\"g\" domain-suffix=\"example.net\" service-path=\"/svc\" "
           "set-size=\"10\"/><policy id=\"p\" salt=\"s\"/>" +
           extra + "</mirrors>";
}

// The salt, set size, suffix, path and policy id repeat those in document() and must change
// together with it. The index comes from the code under test, so a wrong hash would go unnoticed
// here; the reference values in the index test guard that.
std::string mirrorOf(const std::string& url) {
    return "http://m" + std::to_string(VrellMirrorBuilder::computeMirrorIndex("s", url, 10)) +
           ".example.net/svc/p/" + url;
}

}  // namespace

TEST(VrellMirrorBuilder, IndexIsTheSaltedSha1OfTheLengthPrefixedTextsModuloTheSetSize) {
    // Reference values from an independent SHA-1 of the same message bytes.
    struct Case {
        std::string salt, url;
        int32_t setSize, index;
    };
    const std::string url = "http://example.com/a/b.bin";
    const std::string longUrl = "http://example.com/" + std::string(300 - 19, 'x');
    // One URL and salt run through several set sizes, up to the largest int32_t, where the index
    // must still be non-negative. An empty salt is valid, and a set size of 1 leaves 0 as the sole
    // index.
    const Case cases[] = {
        {"salt-1", url, 4, 1},
        {"salt-1", url, 7, 1},
        {"salt-1", url, 1000, 933},
        {"salt-1", url, 2147483647, 2013732027},
        {"", longUrl, 97, 12},
        {"s\xc3\xa9l", "http://example.com/caf\xc3\xa9", 13, 1},  // UTF-8 bytes as they are
        {"salt-1", url, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VrellMirrorBuilder::computeMirrorIndex(c.salt, c.url, c.setSize), c.index) << c.salt << " " << c.setSize;
        // Asked a second time, the same input must give the same index: a URL has to keep its
        // mirror host, and no digest state may carry over between calls.
        EXPECT_EQ(VrellMirrorBuilder::computeMirrorIndex(c.salt, c.url, c.setSize), c.index);
    }
    // The length prefix is 16-bit big-endian: 300 bytes give 0x01 0x2C.
    const auto message = VrellMirrorBuilder::pascalAppend({}, longUrl);
    // Two length bytes plus the 300 bytes of the text.
    ASSERT_EQ(message.size(), 302u);
    EXPECT_EQ(message[0], 0x01);
    EXPECT_EQ(message[1], 0x2C);
    // A length past 16 bits keeps its low bits.
    EXPECT_EQ(VrellMirrorBuilder::pascalAppend({7}, std::string(65537, 'a'))[1], 0x00);
    // 65537 is 0x10001, whose low 16 bits are 0x0001, hence the bytes 0x00 and 0x01. They sit at
    // positions 1 and 2 because the byte 7 passed in stays in front.
    EXPECT_EQ(VrellMirrorBuilder::pascalAppend({7}, std::string(65537, 'a'))[2], 0x01);
    // There is no index modulo zero or a negative size, so the static function throws. mirrorsFor
    // does not let this reach its caller: it skips such a group with a warning, as the cache
    // element test shows.
    for (int32_t bad : {0, -1, INT32_MIN}) {
        EXPECT_THROW(VrellMirrorBuilder::computeMirrorIndex("s", url, bad), platform::ArithmeticException) << bad;
    }
}

TEST(VrellMirrorBuilder, MirrorOfAGroupIsServedByTheHostItNames) {
    testsupport::TestOrigin origin;
    // The origin's port travels inside domain-suffix, which is put after "m<i>." as it stands, so
    // the mirror URL leads back to this origin.
    const std::string port = std::to_string(origin.port());
    origin.setHook([](const testsupport::OriginRequest& r) -> std::optional<testsupport::OriginReply> {
        return testsupport::OriginReply::withStatus(200, "mirror:" + r.target);
    });
    const std::string url = origin.url("/content/file.bin");
    auto loader = FixedPolicyLoader::of(
        "<mirrors>"
        "<content-group uri-selector=\"\\.bin$\"><cache mirror-group=\"local\" policy=\"fast\"/>"
        "<cache mirror-group=\"sizeless\" policy=\"fast\"/></content-group>"
        "<mirror-group id=\"local\" domain-suffix=\"localhost:" + port + "\" service-path=\"/svc\" set-size=\"4\"/>"
        "<mirror-group id=\"sizeless\" domain-suffix=\"example.org\" service-path=\"/svc\"/>"
        "<policy id=\"fast\" salt=\"pepper\"/></mirrors>");
    VrellMirrorBuilder builder(loader);
    LogCapture warnings(LOGGER);
    // The salt and set size must match the policy "fast" and the group "local" above. The hashed
    // text is the whole requested URL, not just its path.
    const int32_t i = VrellMirrorBuilder::computeMirrorIndex("pepper", url, 4);
    const std::string expected = "http://m" + std::to_string(i) + ".localhost:" + port + "/svc/fast/" + url;
    std::vector<std::string> mirrors;
    ASSERT_NO_THROW(mirrors = builder.mirrorsFor(url));
    EXPECT_EQ(mirrors, std::vector<std::string>{expected});
    // The group without a set size is skipped, named in one warning.
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_NE(warnings.lines()[0].find("'sizeless'"), std::string::npos) << warnings.lines()[0];

    // m<i>.localhost is this machine: the origin receives the mirror request
    // with the requested URL appended as it was.
    auto connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(expected).openConnection());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getResponseCode(), 200);
    ASSERT_TRUE(origin.lastRequest());
    // The target is the service path, the policy id and then the full URL with its own scheme and
    // slashes, neither escaped nor shortened.
    EXPECT_EQ(origin.lastRequest()->target, "/svc/fast/" + url);
}

// A hostname is compared as a plain suffix without regard to case, so example.com also selects
// myexample.com. The selector is a regular expression that may match anywhere in the URL unless it
// is anchored.
TEST(VrellMirrorBuilder, ContentGroupsSelectByHostSuffixAndAPatternFoundInTheUrl) {
    struct Case {
        const char* name;
        std::string groupAttributes;
        std::string url;
        bool selected;
        std::string warning;  // the start of the one warning expected, or empty
    };
    const Case cases[] = {
        {"suffix", "hostname=\"example.com\" uri-selector=\"/\"", "http://www.example.com/a", true, ""},
        {"bare letters", "hostname=\"example.com\" uri-selector=\"/\"", "http://myexample.com/a", true, ""},
        {"capitals", "hostname=\"EXAMPLE.com\" uri-selector=\"/\"", "http://www.Example.COM/a", true, ""},
        {"other host", "hostname=\"example.com\" uri-selector=\"/\"", "http://example.org/a", false, ""},
        {"no hostname", "uri-selector=\"\\.flv\\?\"", "http://any.host/v.flv?start=1", true, ""},
        {"empty hostname", "hostname=\"\" uri-selector=\"\\.flv\"", "http://any.host/v.flv", true, ""},
        {"pattern not found", "uri-selector=\"\\.flv\"", "http://any.host/v.mp4", false, ""},
        {"anchored pattern", "uri-selector=\"^https://\"", "http://any.host/https://x", false, ""},
        {"with port", "hostname=\"host\" uri-selector=\"/\"", "https://host:8080/a", true, ""},
        {"missing selector", "hostname=\"host\"", "http://host/a", false, "Missing URI Selector: <content-group"},
        {"empty selector", "uri-selector=\"\"", "http://host/a", false, "Missing URI Selector: "},
        {"bad selector", "uri-selector=\"(\"", "http://host/a", false, "Invalid URI Selector for <content-group"},
        {"scheme in capitals", "uri-selector=\"/\"", "HTTP://host/a", false, "Unable to parse hostname from URL: "},
        {"nothing after host", "uri-selector=\"/\"", "http://host", false, "Unable to parse hostname from URL: "},
        {"ftp", "uri-selector=\"/\"", "ftp://host/a", false, "Unable to parse hostname from URL: "},
        {"blank host", "uri-selector=\"/\"", "http:// /a", false, "Parsed empty hostname from URL: "},
    };
    for (const auto& c : cases) {
        VrellMirrorBuilder builder(FixedPolicyLoader::of(document(c.groupAttributes, "<cache mirror-group=\"g\" policy=\"p\"/>")));
        // A new capture for each case keeps the warnings of earlier cases out of the counts below.
        LogCapture warnings(LOGGER);
        const auto mirrors = builder.mirrorsFor(c.url);
        if (c.selected) {
            EXPECT_EQ(mirrors, std::vector<std::string>{mirrorOf(c.url)}) << c.name;
        } else {
            EXPECT_TRUE(mirrors.empty()) << c.name;
        }
        if (c.warning.empty()) {
            // The streamed text is evaluated only when the check fails, and then there is at least
            // one line, so front() is valid.
            EXPECT_TRUE(warnings.lines().empty()) << c.name << ": " << warnings.lines().front();
        } else {
            // Stops the test here if the count is wrong, because the next line indexes the first
            // entry.
            ASSERT_EQ(warnings.lines().size(), 1u) << c.name;
            EXPECT_EQ(warnings.lines()[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings.lines()[0];
        }
    }
}

TEST(VrellMirrorBuilder, UnusableCacheElementsAreSkippedAndTheOthersStillCount) {
    const std::string url = "http://host/file";
    const std::string good = "<cache mirror-group=\"g\" policy=\"p\"/>";
    struct Case {
        std::string cache;
        std::string extra;
        std::string warning;
    };
    // Each case breaks one thing, so exactly one warning is due. 99999999999 is all digits but
    // exceeds int32_t and is reported like "four", while 0 and -3 parse and are refused as
    // unusable. An empty service path is accepted; a missing one is not.
    const Case cases[] = {
        {"<cache policy=\"p\"/>", "", "cache missing mirror group: <cache policy=\"p\">"},
        {"<cache mirror-group=\"x\" policy=\"p\"/>", "", "Mirror group x for " + url + "not found."},
        {"<cache mirror-group=\"g\"/>", "", "cache missing policy: <cache mirror-group=\"g\">"},
        {"<cache mirror-group=\"g\" policy=\"x\"/>", "", "Policy x for " + url + "not found."},
        {"<cache mirror-group=\"g\" policy=\"nosalt\"/>", "<policy id=\"nosalt\"/>", "Policy 'nosalt' missing salt."},
        {"<cache mirror-group=\"h\" policy=\"p\"/>", "<mirror-group id=\"h\" service-path=\"/\" set-size=\"2\"/>",
         "Mirror Group 'h' missing domain suffix."},
        {"<cache mirror-group=\"h\" policy=\"p\"/>", "<mirror-group id=\"h\" domain-suffix=\"d\" set-size=\"2\"/>",
         "Mirror Group 'h' missing service path."},
        {"<cache mirror-group=\"h\" policy=\"p\"/>",
         "<mirror-group id=\"h\" domain-suffix=\"d\" service-path=\"\" set-size=\"four\"/>",
         "non-numeric set size 'four' for h"},
        {"<cache mirror-group=\"h\" policy=\"p\"/>",
         "<mirror-group id=\"h\" domain-suffix=\"d\" service-path=\"\" set-size=\"99999999999\"/>",
         "non-numeric set size '99999999999' for h"},
        {"<cache mirror-group=\"h\" policy=\"p\"/>", "<mirror-group id=\"h\" domain-suffix=\"d\" service-path=\"\" set-size=\"0\"/>",
         "Mirror Group 'h' has no usable set size (0)"},
        {"<cache mirror-group=\"h\" policy=\"p\"/>", "<mirror-group id=\"h\" domain-suffix=\"d\" service-path=\"\" set-size=\"-3\"/>",
         "Mirror Group 'h' has no usable set size (-3)"},
    };
    for (const auto& c : cases) {
        // The broken element goes before the good one, so the good mirror appears only if
        // processing continues past the failure.
        VrellMirrorBuilder builder(FixedPolicyLoader::of(document("uri-selector=\"/\"", c.cache + good, c.extra)));
        LogCapture warnings(LOGGER);
        std::vector<std::string> mirrors;
        ASSERT_NO_THROW(mirrors = builder.mirrorsFor(url)) << c.warning;
        EXPECT_EQ(mirrors, std::vector<std::string>{mirrorOf(url)}) << c.warning;
        ASSERT_EQ(warnings.lines().size(), 1u) << c.warning;
        EXPECT_EQ(warnings.lines()[0].rfind(c.warning, 0), 0u) << warnings.lines()[0];
    }
    // The first element of an id counts; ids compare exactly.
    VrellMirrorBuilder builder(FixedPolicyLoader::of(
        "<m><content-group uri-selector=\"/\"><cache mirror-group=\"g\" policy=\"p\"/></content-group>"
        "<mirror-group id=\"G\" domain-suffix=\"upper\" service-path=\"\" set-size=\"1\"/>"
        "<mirror-group id=\"g\" domain-suffix=\"first\" service-path=\"\" set-size=\"1\"/>"
        "<mirror-group id=\"g\" domain-suffix=\"second\" service-path=\"\" set-size=\"1\"/>"
        "<policy id=\"p\" salt=\"\"/></m>"));
    // With a set size of 1 the index is 0, giving host m0. "G" does not match "g", "first" wins
    // over "second", the empty service path adds nothing before /p/, and an empty salt is not
    // treated as a missing one.
    EXPECT_EQ(builder.mirrorsFor(url), std::vector<std::string>{"http://m0.first/p/" + url});
}

TEST(VrellMirrorBuilder, ReplaceRulesDeriveMirrorsAndOnlyHttpResultsAreUsed) {
    const std::string url = "http://files.example.com/pub/a.iso";
    VrellMirrorBuilder builder(FixedPolicyLoader::of(document(
        "uri-selector=\"/pub/\"",
        "<replace regex=\"^http://files\\.([^/]+)/pub/\" replacement=\"https://mirror.$1/\"/>"
        "<replace regex=\"nothing-like-this\" replacement=\"http://never/\"/>"
        "<replace regex=\"^http://files\\.example\\.com\" replacement=\"file:///etc/passwd#\"/>"
        "<replace regex=\"^http://[^/]*\" replacement=\"gopher://elsewhere\"/>"
        "<replace replacement=\"x\"/><replace regex=\"x\"/><replace regex=\"[\" replacement=\"x\"/>")));
    LogCapture warnings(LOGGER);
    const auto mirrors = builder.mirrorsFor(url);
    // The non-matching rule contributes the URL itself.
    EXPECT_EQ(asSet(mirrors), (std::set<std::string>{"https://mirror.example.com/a.iso", url}));
    const auto lines = warnings.lines();
    // Three unusable rules and two dropped results. The rule that matches nothing is not an error
    // and logs no line.
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_TRUE(anyLineStartsWith(lines, "Replace  missing regex."));
    EXPECT_TRUE(anyLineStartsWith(lines, "Replace missing replacement: <replace regex=\"x\">"));
    EXPECT_TRUE(anyLineStartsWith(lines, "Unable to parse replace regex: '['"));
    EXPECT_TRUE(anyLineStartsWith(lines, "Dropping mirror of " + url + " that is not an http or https URL: file:"));
    EXPECT_TRUE(anyLineStartsWith(lines, "Dropping mirror of " + url + " that is not an http or https URL: gopher:"));
}

TEST(VrellMirrorBuilder, ResultsAreASetInRandomOrder) {
    // Two groups naming the same pair give one URL; every mirror of five
    // families comes back once, in an order that changes between calls.
    std::string caches;
    std::string groups;
    // Every family has its own domain suffix, so its mirror differs from the others whatever index
    // the hash gives.
    for (int g = 0; g < 5; ++g) {
        caches += "<cache mirror-group=\"f" + std::to_string(g) + "\" policy=\"p\"/>";
        groups += "<mirror-group id=\"f" + std::to_string(g) + "\" domain-suffix=\"d" + std::to_string(g) +
                  "\" service-path=\"\" set-size=\"3\"/>";
    }
    VrellMirrorBuilder builder(FixedPolicyLoader::of(
        "<m><content-group uri-selector=\"/\">" + caches + "</content-group><content-group uri-selector=\"a\">" +
        caches + "</content-group>" + groups + "<policy id=\"p\" salt=\"q\"/></m>"));
    const std::string url = "http://host/a";
    std::set<std::vector<std::string>> orders;
    for (int call = 0; call < 50; ++call) {
        const auto mirrors = builder.mirrorsFor(url);
        ASSERT_EQ(mirrors.size(), 5u);
        // Five entries that are still five as a set means that no URL was repeated.
        ASSERT_EQ(asSet(mirrors).size(), 5u);
        orders.insert(mirrors);
    }
    // Five mirrors have 120 possible orders, so an even shuffle giving one and the same order in
    // all 50 calls is practically impossible.
    EXPECT_GT(orders.size(), 1u);
}

TEST(VrellMirrorBuilder, NothingIsFoundUntilTheDocumentArrives) {
    auto loader = std::make_shared<FixedPolicyLoader>();
    VrellMirrorBuilder builder(loader);
    // The message is logged at info level, so the logger has to let that level through or the
    // capture would see nothing.
    testsupport::ScopedLogLevel level(LOGGER, log4cxx::Level::getInfo());
    LogCapture infos(LOGGER, log4cxx::Level::INFO_INT);
    // A missing document gives an empty result instead of an exception, so a caller simply goes on
    // without mirrors.
    EXPECT_TRUE(builder.mirrorsFor("http://host/a").empty());
    EXPECT_EQ(infos.lines(), std::vector<std::string>{"MirrorLookupRecords not yet loaded"});
    loader->replace(testsupport::parsePolicy(document("uri-selector=\"/\"", "<cache mirror-group=\"g\" policy=\"p\"/>")));
    EXPECT_EQ(builder.mirrorsFor("http://host/a"), std::vector<std::string>{mirrorOf("http://host/a")});
    // A document replaced by the loader is used from the next call on, with
    // its own patterns.
    loader->replace(testsupport::parsePolicy(document("uri-selector=\"/b\"", "<cache mirror-group=\"g\" policy=\"p\"/>")));
    EXPECT_TRUE(builder.mirrorsFor("http://host/a").empty());
    // One request to the loader for each of the three lookups: the builder asks again each time,
    // which is how a replaced document takes effect.
    EXPECT_EQ(loader->calls.load(), 3);
}

TEST(VrellMirrorBuilder, TheLazyLoaderStartsOnceAndNeverMakesTheCallerWait) {
    testsupport::TestOrigin origin;
    origin.putContent("/mirrors.xml", document("uri-selector=\"/\"", "<cache mirror-group=\"g\" policy=\"p\"/>"),
                      "text/xml");
    // Given a URL in place of a loader, the builder makes its own lazy one. The origin is declared
    // first and so outlives the builder that loads from it.
    VrellMirrorBuilder builder(origin.url("/mirrors.xml"), nullptr);
    auto lazy = std::dynamic_pointer_cast<tandrix::LazyConfigLoader>(builder.getMirrorLookupLoader());
    ASSERT_TRUE(lazy);
    // Construction alone starts no thread; the first lookup does.
    EXPECT_FALSE(lazy->getLoaderThread());
    // The result is ignored because the document may not have arrived yet, and the lookup does not
    // wait for it.
    builder.mirrorsFor("http://host/a");
    const auto thread = lazy->getLoaderThread();
    ASSERT_TRUE(thread);
    ASSERT_TRUE(testsupport::eventually([&] { return !builder.mirrorsFor("http://host/a").empty(); }));
    // The repeated lookups while polling must neither start another thread nor, as the request
    // count shows, fetch the document again.
    EXPECT_EQ(lazy->getLoaderThread(), thread);
    EXPECT_EQ(origin.requestCount(), 1u);
}
