/*
 * Checks which gateway bases a download URL yields under a policy document and a white list. Each
 * case wraps its elements in the same small document, gives it to the builder through a loader
 * that holds it ready, and compares the answer with a base that baseOf() derives from the same
 * salt, URL and set size. Since the expected index comes from the builder's own function, these
 * comparisons pin down selection, filtering and log lines, while a separate test ties the index to
 * the mirror builder. The log captures are opened after the builder is made and before the lookup,
 * so they hold what the lookup wrote.
 */
#include "tandrix/gateway/GatewaySourceBuilder.h"

#include "PolicyDocuments.h"
#include "platform/Exception.h"
#include "support/LogCapture.h"
#include "tandrix/gateway/SimpleGatewayLookupRecord.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

using tandrix::gateway::GatewaySourceBuilder;
using tandrix::gateway::SimpleGatewayLookupRecord;
using testsupport::FixedPolicyLoader;
using testsupport::LogCapture;

namespace {

// Has to be the name the builder logs under; a capture on another name would stay empty and the
// expected warnings would be missed.
const char* LOGGER = "com.ravazivadazizod.tandrix.gateway.GatewaySourceBuilder";

// One content group with the given attributes and gateway elements, gateway
// group "g" (suffix gw.example, path /meta, set size 8) and policy "p".
std::string document(const std::string& groupAttributes, const std::string& gateways, const std::string& extra = "") {
    return "<gateways><content-group " + groupAttributes + ">" + gateways +
           "</content-group><gateway-group id=\"g\" domain-suffix=\"gw.example\" service-path=\"/meta\" "
           "set-size=\"8\"/><policy id=\"p\" salt=\"s\"/>" +
           extra + "</gateways>";
}

// Complete as it stands, because document() adds group "g" and policy "p" to each document it
// makes.
const std::string GATEWAY = "<gateway gateway-group=\"g\" policy=\"p\"/>";

// The expected base under document()'s own group and policy. Salt "s", set size 8, suffix and path
// are repeated here, so they must change together with the attributes there. The base ends in a
// slash although the service path is given as "/meta".
std::string baseOf(const std::string& url) {
    return "http://gw" + std::to_string(GatewaySourceBuilder::computeGatewayIndex("s", url, 8)) + ".gw.example/meta/";
}

// Every base the family could give, so that the white list takes any index.
std::set<std::string> family() {
    // A set size of 8 gives the indexes 0 to 7. The suffix and path are those of group "g", so a
    // base of another gateway group is still refused.
    std::set<std::string> all;
    for (int i = 0; i < 8; ++i) all.insert("http://gw" + std::to_string(i) + ".gw.example/meta/");
    return all;
}

}  // namespace

TEST(GatewaySourceBuilder, TheWhiteListTakesAComputedUrlOnlyWhenItEqualsAConfiguredBaseExactly) {
    const std::string url = "http://www.example.com/file.bin";
    const std::string base = baseOf(url);
    std::string noSlash = base.substr(0, base.size() - 1);
    std::string upper = base;
    upper[7] = 'G';
    struct Case {
        const char* name;
        std::set<std::string> whitelist;
        bool taken;
    };
    // The "https" entry drops the four letters of "http" and keeps everything from "://" on. An
    // empty list refuses the base as well; it does not switch the test off.
    const Case cases[] = {
        {"exact", {base}, true},
        {"among others", {"http://other/", base, "http://gw99.gw.example/meta/"}, true},
        {"without the last slash", {noSlash}, false},
        {"in other letter case", {upper}, false},
        {"with a slash more", {base + "/"}, false},
        {"https", {"https" + base.substr(4)}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        GatewaySourceBuilder builder(FixedPolicyLoader::of(document("uri-selector=\"/\"", GATEWAY)), c.whitelist);
        LogCapture warnings(LOGGER);
        const auto bases = builder.metadataBasesFor(url);
        if (c.taken) {
            EXPECT_EQ(bases, std::set<std::string>{base}) << c.name;
            EXPECT_TRUE(warnings.lines().empty()) << c.name;
        } else {
            EXPECT_TRUE(bases.empty()) << c.name;
            // A refusal costs one warning and gives an empty set, without an exception. The
            // warning names the computed base, not the list entry that came close.
            EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Illegal gateway service result: " + base}) << c.name;
        }
    }
}

TEST(GatewaySourceBuilder, IndexAndServiceUrlAreTheMirrorsOnes) {
    for (int32_t size : {1, 2, 8, 1000, INT32_MAX}) {
        // The third URL holds a two-byte UTF-8 character, so both classes must also agree on text
        // outside ASCII.
        for (const std::string url : {"http://a/", "http://www.example.com/x?y=z", "https://h:1/\xc3\xa9"}) {
            EXPECT_EQ(GatewaySourceBuilder::computeGatewayIndex("salt", url, size),
                      tandrix::supplemental::VrellMirrorBuilder::computeMirrorIndex("salt", url, size));
        }
    }
    // There is no index for a set size of 0, so the function throws instead of returning a number;
    // callers need a usable size first.
    EXPECT_THROW(GatewaySourceBuilder::computeGatewayIndex("salt", "http://a/", 0), platform::ArithmeticException);
    // The index follows "gw" directly and a slash closes the path: "gw" + 3 + ".d.example" + "/p"
    // + "/". With an empty path there is one slash, not two. Salt and set size of the record do
    // not show in the result.
    EXPECT_EQ(GatewaySourceBuilder::formatGatewayServiceUrl(SimpleGatewayLookupRecord("s", "d.example", "/p", 4), 3),
              "http://gw3.d.example/p/");
    EXPECT_EQ(GatewaySourceBuilder::formatGatewayServiceUrl(SimpleGatewayLookupRecord("s", "d", "", 4), 0),
              "http://gw0.d/");
}

TEST(GatewaySourceBuilder, GroupsSelectByTheExactHostAndUnusableElementsAreSkipped) {
    const std::string url = "http://www.example.com/file.bin";
    struct Case {
        const char* name;
        std::string groupAttributes;
        std::string gateways;
        std::string extra;
        std::string testedUrl;
        bool found;
        std::string warning;  // the start of the one warning, or empty
    };
    const Case cases[] = {
        {"host in capitals", "hostname=\"WWW.Example.com\" uri-selector=\"/\"", GATEWAY, "", url, true, ""},
        {"one label more", "hostname=\"example.com\" uri-selector=\"/\"", GATEWAY, "", url, false, ""},
        {"no hostname", "uri-selector=\"\\.bin$\"", GATEWAY, "", url, true, ""},
        {"pattern not found", "uri-selector=\"\\.iso\"", GATEWAY, "", url, false, ""},
        {"missing selector", "hostname=\"www.example.com\"", GATEWAY, "", url, false, "Missing required URI Selector: "},
        {"bad selector", "uri-selector=\"a{2,1}\"", GATEWAY, "", url, false, "Invalid URI Selector for "},
        {"no gateway group", "uri-selector=\"/\"", "<gateway policy=\"p\"/>", "", url, false,
         "gateway missing gateway group: <gateway policy=\"p\">"},
        {"unknown group", "uri-selector=\"/\"", "<gateway gateway-group=\"x\" policy=\"p\"/>", "", url, false,
         "Gateway group x for " + url + "not found."},
        {"no policy", "uri-selector=\"/\"", "<gateway gateway-group=\"g\"/>", "", url, false, "gateway missing policy: "},
        {"unknown policy", "uri-selector=\"/\"", "<gateway gateway-group=\"g\" policy=\"x\"/>", "", url, false,
         "Policy x for " + url + "not found."},
        {"no salt", "uri-selector=\"/\"", "<gateway gateway-group=\"g\" policy=\"q\"/>", "<policy id=\"q\"/>", url,
         false, "Policy 'q' missing salt."},
        {"no suffix", "uri-selector=\"/\"", "<gateway gateway-group=\"h\" policy=\"p\"/>",
         "<gateway-group id=\"h\" service-path=\"\" set-size=\"1\"/>", url, false,
         "Gateway group 'h' missing domain suffix."},
        {"no path", "uri-selector=\"/\"", "<gateway gateway-group=\"h\" policy=\"p\"/>",
         "<gateway-group id=\"h\" domain-suffix=\"d\" set-size=\"1\"/>", url, false,
         "Gateway Group 'h' missing service path."},
        {"bad set size", "uri-selector=\"/\"", "<gateway gateway-group=\"h\" policy=\"p\"/>",
         "<gateway-group id=\"h\" domain-suffix=\"d\" service-path=\"\" set-size=\"8 \"/>", url, false,
         "non-numeric set size '8 ' for h"},
        {"no set size", "uri-selector=\"/\"", "<gateway gateway-group=\"h\" policy=\"p\"/>",
         "<gateway-group id=\"h\" domain-suffix=\"d\" service-path=\"\"/>", url, false,
         "Gateway Group 'h' has no usable set size (-1)"},
        {"bad URL", "uri-selector=\"/\"", GATEWAY, "", "https://host", false, "Unable to parse hostname from URL: "},
    };
    for (const auto& c : cases) {
        // Each base of group "g" is allowed here, so an empty result for that group comes from the
        // selection and not from the white list.
        GatewaySourceBuilder builder(FixedPolicyLoader::of(document(c.groupAttributes, c.gateways, c.extra)), family());
        LogCapture warnings(LOGGER);
        // Without the lowered level the logger would drop the INFO line before the second capture
        // could see it.
        testsupport::ScopedLogLevel level(LOGGER, log4cxx::Level::getInfo());
        LogCapture infos(LOGGER, log4cxx::Level::INFO_INT);
        std::set<std::string> bases;
        ASSERT_NO_THROW(bases = builder.metadataBasesFor(c.testedUrl)) << c.name;
        if (c.found) {
            EXPECT_EQ(bases, std::set<std::string>{baseOf(c.testedUrl)}) << c.name;
        } else {
            EXPECT_TRUE(bases.empty()) << c.name;
            // The INFO line goes with each empty result, also where no warning explains it, as for
            // a host or pattern that does not fit.
            EXPECT_EQ(infos.lines(), std::vector<std::string>{"GatewayLookupRecords not yet loaded"}) << c.name;
        }
        if (c.warning.empty()) {
            // The text after the expectation is evaluated just when it fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(warnings.lines().empty()) << c.name << ": " << warnings.lines().front();
        } else {
            ASSERT_EQ(warnings.lines().size(), 1u) << c.name;
            // rfind() from position 0 can match at offset 0 alone, which makes this a test for a
            // prefix.
            EXPECT_EQ(warnings.lines()[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings.lines()[0];
        }
    }
}

TEST(GatewaySourceBuilder, RecordsOfOneUrlAreASetAndTheRestStillApplies) {
    // Two groups computing the same base give one entry; a group without a
    // set size next to them costs a warning, not the lookup.
    const std::string url = "http://www.example.com/file.bin";
    GatewaySourceBuilder builder(
        FixedPolicyLoader::of(document("uri-selector=\"/\"", GATEWAY + "<gateway gateway-group=\"nosize\" policy=\"p\"/>" + GATEWAY,
                                       "<gateway-group id=\"nosize\" domain-suffix=\"d\" service-path=\"\"/>"
                                       "<content-group uri-selector=\"file\">" + GATEWAY + "</content-group>")),
        family());
    LogCapture warnings(LOGGER);
    // Three usable elements, two in the first group and one in the extra group, give three
    // records; the one without a set size is left out. They fall together later, when the bases
    // are collected in a set.
    EXPECT_EQ(builder.getGatewayLookupRecords(url).size(), 3u);
    EXPECT_EQ(builder.metadataBasesFor(url), std::set<std::string>{baseOf(url)});
    EXPECT_EQ(warnings.lines().size(), 2u);  // once per call
    // Without a document: nothing, and no warning.
    GatewaySourceBuilder none(std::make_shared<FixedPolicyLoader>(), family());
    EXPECT_TRUE(none.metadataBasesFor(url).empty());
}
