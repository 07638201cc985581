/*
 * Checks where the loader's settings come from and which source wins. Each test arranges system
 * properties and, through StaticDir, property files in a temporary directory; it then builds a
 * loader, parses a command line and reads the parameters back. The properties must be in place
 * before the loader is built, because it takes the static location at construction. Warnings are
 * captured from the loader's logger, so a test can also show that a source was skipped quietly or
 * with a complaint.
 */
#include "tandrix/TandrixLoader.h"

#include "platform/FileURLConnection.h"
#include "platform/SystemProperties.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tandrix/TandrixSettings.h"

#include <gtest/gtest.h>

using tandrix::TandrixLoader;

namespace {

const char* LOGGER = "com.ravazivadazizod.tandrix.TandrixLoader";

// Points the loader's static location at a temporary directory for as long as the object lives. A
// test writes the files it wants through dir before parsing. The url member is declared after dir
// and so is destroyed first, which ends the property override before the directory object goes.
struct StaticDir {
    testsupport::TempDir dir;
    std::unique_ptr<platform::ScopedSystemProperty> url;
    explicit StaticDir(bool trailingSlash = false) {
        // The URL text of a directory ends in "/". It is cut off unless the test wants to see how
        // the loader copes with it.
        std::string text = platform::FileURLConnection::toUrlText(dir.path(), true);
        if (!trailingSlash) text.pop_back();
        url = std::make_unique<platform::ScopedSystemProperty>(TandrixLoader::STATIC_URL_PROPERTY, text);
    }
};

}  // namespace

TEST(TandrixLoaderConfiguration, BuiltInStaticSetByDefaultWithItsDefaults) {
    // With the property absent the loader falls back to the static files built into the engine.
    platform::ScopedSystemProperty noUrl(TandrixLoader::STATIC_URL_PROPERTY, std::nullopt);
    TandrixLoader loader;
    ASSERT_TRUE(loader.getStaticUrlBase());
    EXPECT_EQ(loader.getStaticUrlBase()->toExternalForm(), "resource:/static");
    testsupport::LogCapture warnings(LOGGER);
    loader.parseCommandLine({});
    // The built-in set must be complete and readable: a missing file would log a warning here, as
    // the test for missing files shows.
    EXPECT_TRUE(warnings.lines().empty());
    EXPECT_EQ(loader.getParams().getFileCacheMaxSize(), 2147483648LL);
    EXPECT_EQ(loader.getMicpMultiPort(), 3131);
    EXPECT_EQ(loader.getMicpUniPort(), 3130);
    EXPECT_TRUE(loader.getParams().getGatewayHeadBaseUrls().empty());
    // The default policy locations are built on this host, so it is asked for here and not written
    // out.
    const std::string host = tandrix::TandrixSettings::getPolicyServiceUrl();
    EXPECT_EQ(loader.getSupplementalMirrorConfigurationUri(), host + "/mirrorServices/domainPolicy.xml");
    EXPECT_EQ(loader.getGatewayConfigurationUri(), host + "/gatewayServices/gatewayPolicy.xml");
    EXPECT_EQ(loader.getStrategyBuilderConfigurationUri(), host + "/strategyServices/acceleratorPolicy.xml");
}

TEST(TandrixLoaderConfiguration, SystemPropertiesWinOverTheFileForNumbers) {
    StaticDir s;
    // The port is 4294967296 + 3131, that is 2^32 plus the default port, so keeping the low 32
    // bits leaves 3131.
    s.dir.write("tandrix.properties",
                "tandrix.fileCacheMaxSize=2000\ntandrix.micpMultiPort=4294970427\n"
                "tandrix.strategyConfiguration=http://policy.test/strategy.xml\n");
    // Empty but present: a missing gateway file would log a warning of its own and upset the
    // counts below.
    s.dir.write("gateway.properties", "");
    // A usable system value wins over the 2000 in the file. Text that is no number falls back to
    // the file with one warning; empty, blank and absent values fall back silently.
    struct Case {
        std::optional<std::string> system;
        int64_t expected;
        size_t warnings;
    } cases[] = {
        {std::string("1000"), 1000, 0},
        {std::string("not a number"), 2000, 1},
        {std::string(""), 2000, 0},
        {std::string("   "), 2000, 0},
        {std::nullopt, 2000, 0},
    };
    for (const auto& c : cases) {
        platform::ScopedSystemProperty size("tandrix.fileCacheMaxSize", c.system);
        // A new capture for each case, so that the count does not include warnings from the case
        // before.
        testsupport::LogCapture warnings(LOGGER);
        TandrixLoader loader;
        loader.parseCommandLine({});
        EXPECT_EQ(loader.getParams().getFileCacheMaxSize(), c.expected) << c.system.value_or("<none>");
        // Stops the test on a wrong count, so that the first line is not read from an empty list.
        ASSERT_EQ(warnings.lines().size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(warnings.lines()[0], "Non-parseable value 'not a number' for property 'tandrix.fileCacheMaxSize'");
        }
        // The low 32 bits of a port beyond 32 bits.
        EXPECT_EQ(loader.getMicpMultiPort(), 3131);
        EXPECT_EQ(loader.getStrategyBuilderConfigurationUri(), "http://policy.test/strategy.xml");
    }
    // The policy locations come from the file only.
    platform::ScopedSystemProperty sys("tandrix.gatewayConfiguration", "http://ignored/");
    TandrixLoader loader;
    // -X puts "tandrix." before the name and sets a system property, so 77 beats the 2000 in the
    // file.
    loader.parseCommandLine({"-X", "fileCacheMaxSize=77"});
    EXPECT_EQ(loader.getParams().getFileCacheMaxSize(), 77);
    EXPECT_NE(loader.getGatewayConfigurationUri(), "http://ignored/");
    // No scoped guard covers the property that -X has set, so it is cleared by hand; later tests
    // in this process would otherwise read 77.
    platform::SystemProperties::clearProperty("tandrix.fileCacheMaxSize");
}

TEST(TandrixLoaderConfiguration, GatewayListsStopAtTheFirstGapAndFollowTheCommandLine) {
    for (bool trailingSlash : {false, true}) {
        StaticDir s(trailingSlash);
        // Number 3 is left out on purpose: reading stops there, so the fourth head never reaches
        // the list.
        s.dir.write("gateway.properties",
                    "gateway.head.1=http://h1/head/\ngateway.head.2=http://h2/head/\ngateway.head.4=http://h4/head/\n"
                    "gateway.advert.1=http://a1/\n");
        TandrixLoader loader;
        // Heads from the command line come before those from the file, as the expected order
        // shows.
        loader.parseCommandLine({"-g", "http://cli/head/"});
        // A static location with a trailing "/" gives a doubled "/", which
        // still names the file.
        EXPECT_EQ(loader.getParams().getGatewayHeadBaseUrls(),
                  (std::vector<std::string>{"http://cli/head/", "http://h1/head/", "http://h2/head/"}));
        EXPECT_EQ(loader.getParams().getGatewayAdvertBaseUrls(), (std::vector<std::string>{"http://a1/"}));
    }
}

TEST(TandrixLoaderConfiguration, MissingFilesWarnAndDefaultsApply) {
    // The directory is left empty, so both property files fail to load.
    StaticDir s;
    testsupport::LogCapture warnings(LOGGER);
    TandrixLoader loader;
    loader.parseCommandLine({"-g", "http://cli/"});
    auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string location = s.url ? platform::SystemProperties::getProperty(TandrixLoader::STATIC_URL_PROPERTY).value() : "";
    // rfind with start position 0 is a prefix test. The text after the colon gives the cause of
    // the failure and is not compared.
    EXPECT_EQ(lines[0].rfind("Error loading gateway properties in '" + location +
                                 "' relative to 'com.ravazivadazizod.tandrix.TandrixLoader': ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" -- gateways disabled."), std::string::npos);
    EXPECT_EQ(lines[1].rfind("Error loading tandrix properties in '" + location + "': ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" -- configuration disabled."), std::string::npos);
    // A gateway file that cannot be read costs only its own entries; the head given by -g stays.
    EXPECT_EQ(loader.getParams().getGatewayHeadBaseUrls(), (std::vector<std::string>{"http://cli/"}));
    EXPECT_EQ(loader.getParams().getFileCacheMaxSize(), 2147483648LL);
}

TEST(TandrixLoaderConfiguration, PropertyListsAndPrecedenceTables) {
    // "p.3" lacks the suffix, so the lookup of "p.3.s" fails and ends the list after "b", although
    // "p.4.s" exists.
    TandrixLoader::Properties t = {{"p.1.s", "a"}, {"p.2.s", "b"}, {"p.3", "x"}, {"p.4.s", "d"}};
    EXPECT_EQ(TandrixLoader::getPropertyList(t, "p.", ".s"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(TandrixLoader::getPropertyList(t, "q.", "").empty());
    // The tables are searched in the order given and the first usable value wins. The blanks round
    // "12" are trimmed before parsing.
    EXPECT_EQ(TandrixLoader::getLongPropWithPrecedence("k", {{{"k", " 12 "}}, {{"k", "13"}}}, 5), 12);
    EXPECT_EQ(TandrixLoader::getLongPropWithPrecedence("k", {{}, {{"k", "-13"}}}, 5), -13);
    // The number is larger than 64 bits can hold, so it counts as unparseable and the default 5 is
    // returned.
    EXPECT_EQ(TandrixLoader::getLongPropWithPrecedence("k", {{{"k", "99999999999999999999"}}}, 5), 5);
    EXPECT_EQ(TandrixLoader::getLongPropWithPrecedence("k", {}, 5), 5);
}
