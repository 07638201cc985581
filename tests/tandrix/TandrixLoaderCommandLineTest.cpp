/*
 * Checks what the loader makes of an argument list: an early end of the process, or filled
 * parameters and system properties. Argument lists that end the process go through parseInChild,
 * which parses them in a child process so that the test run survives, and the tests compare its
 * status, output and error text. Accepted options are parsed in the test process itself and read
 * back through the loader's getters.
 */
#include "tandrix/TandrixLoader.h"

#include "platform/SystemProperties.h"
#include "support/ChildProcess.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

using tandrix::TandrixLoader;
using testsupport::ChildProcess;

namespace {

ChildProcess::Result parseInChild(std::vector<std::string> args) {
    return ChildProcess::run([args] {
        // The lambda holds its own copy of the arguments, and the loader is built inside the
        // child, so nothing parsed there reaches the test process.
        TandrixLoader loader;
        loader.parseCommandLine(args);
        // Reached only if parsing returns. The tests compare stdout exactly, so this extra line
        // would fail them and show that the process did not end inside parseCommandLine.
        std::fputs("parsed\n", stdout);
    });
}

}  // namespace

TEST(TandrixLoaderCommandLine, VersionPrintsAndEndsWithStatus0) {
    auto r = parseInChild({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Version: Korvane 4.2.0\n");
    auto longForm = parseInChild({"--version"});
    EXPECT_EQ(longForm.status, 0);
    EXPECT_EQ(longForm.out, "Version: Korvane 4.2.0\n");
}

TEST(TandrixLoaderCommandLine, BadArgumentsEndWithTheUsageReportAndStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the report's message line
    } cases[] = {
        {{"-X", "=a"}, "Malformed property: =a"},
        {{"-X", "a"}, "Malformed property: a"},
        {{"-X", "a="}, "Malformed property: a="},
        {{"-p", "abc"}, "For input string: \"abc\""},
        {{"-c", "12x"}, "For input string: \"12x\""},
        // Options act in the order given: the bad port ends it before -v.
        {{"-p", "x", "-v"}, "For input string: \"x\""},
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-z"}, ""},
        {{"-p"}, ""},
    };
    for (const auto& c : cases) {
        auto r = parseInChild(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // An empty message stands for the cases that ask for help, name an unknown option or leave
        // out an argument.
        const std::string report = httpcache::HttpCacheLoader::usage(c.message, "tandrix", "Korvane 4.2.0");
        // Guards the subtraction below: the sizes are unsigned, so a shorter error text would wrap
        // round and make substr throw.
        ASSERT_GE(r.err.size(), report.size()) << r.err;
        // Parser complaints (unknown option, missing argument) come first.
        EXPECT_EQ(r.err.substr(r.err.size() - report.size()), report) << r.err;
    }
}

TEST(TandrixLoaderCommandLine, OptionsFillTheParameters) {
    // The -X options write process-wide system properties, so both names are cleared first and a
    // leftover value cannot satisfy the checks.
    platform::ScopedSystemProperty clearA("tandrix.a", std::nullopt);
    platform::ScopedSystemProperty clearB("tandrix.b", std::nullopt);
    TandrixLoader loader;
    // Covers the spellings side by side: a value attached (-p9000) or separate (-c 6), and short
    // and long forms adding to one list. "a=b=c" splits at the first "=", giving tandrix.a the
    // value "b=c". After "--" the "-v" is no longer an option; otherwise it would print the
    // version and end the test process.
    loader.parseCommandLine({"-p9000", "cache-file", "-c", "6", "-X", "a=b=c", "-Xb=1", "-g", "http://g1/head/",
                             "--gateway-head=http://g2/head/", "-a", "http://adv/", "--", "-v"});
    auto& p = loader.getParams();
    EXPECT_EQ(loader.getInternalPort(), 9000);
    // The external port is the internal one plus one: 9000 gives 9001, and the default 8001 gives
    // 8002.
    EXPECT_EQ(loader.getExternalPort(), 9001);
    EXPECT_EQ(p.getNumConnections(), 6);
    EXPECT_EQ(platform::SystemProperties::getProperty("tandrix.a").value_or(""), "b=c");
    EXPECT_EQ(platform::SystemProperties::getProperty("tandrix.b").value_or(""), "1");
    EXPECT_EQ(p.getGatewayHeadBaseUrls(), (std::vector<std::string>{"http://g1/head/", "http://g2/head/"}));
    EXPECT_EQ(p.getGatewayAdvertBaseUrls(), (std::vector<std::string>{"http://adv/"}));
    EXPECT_EQ(p.getVersionString().value_or(""), "Korvane 4.2.0");
    // The named cache file is ignored.
    EXPECT_EQ(p.getCacheFile()->filename(), "Tandrix");
    EXPECT_FALSE(p.isReverse());

    // A second, fresh loader, so that the options parsed above cannot colour the defaults.
    TandrixLoader defaults;
    defaults.parseCommandLine({});
    EXPECT_EQ(defaults.getInternalPort(), 8001);
    EXPECT_EQ(defaults.getExternalPort(), 8002);
    EXPECT_EQ(defaults.getParams().getNumConnections(), 4);
    EXPECT_EQ(defaults.getParams().getSslPort(), 8443);
}
