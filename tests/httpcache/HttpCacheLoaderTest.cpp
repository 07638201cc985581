/*
 * Checks the loader's static helpers (usage text, version string, property dump, integer parsing)
 * by direct calls, and its command line and startup through small subclasses that stub the hooks.
 * The command-line case feeds a temporary properties file to parseCommandLine, then reads both the
 * resulting parameters and the captured debug log. The startup case keeps a first engine running
 * while two more try to start in the same process. Logger level and shutdown hook are
 * process-wide, so the cases that touch them put them back at their end.
 */
#include "httpcache/HttpCacheLoader.h"

#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

using httpcache::HttpCacheLoader;
using testsupport::ChildProcess;

namespace {

// The base loader with nothing of its own in the slots.
class BareLoader : public HttpCacheLoader {
public:
    BareLoader() : HttpCacheLoader("test.package.without.version", "Korvane", "tandrix") {}
    void startContext(const std::shared_ptr<Context>&) override {}
    std::shared_ptr<httpserver::HttpServer> createHttpServer(const std::shared_ptr<Context>& c) override {
        // The base name must be spelled out: the one-argument override hides the base's
        // two-argument overload, so an unqualified call would not compile.
        return HttpCacheLoader::createHttpServer(c, true);
    }
    // There is no context here; the stubbed hooks ignore the pointer they receive.
    std::shared_ptr<Context> createContext() override { return nullptr; }
    void addRootHandlers(httpserver::HttpContext&, httpcache::HttpCacheParameters&,
                         const std::shared_ptr<Context>&) override {}
    void addProxyHandler(httpserver::HttpContext&, const std::shared_ptr<Context>&,
                         httpcache::HttpCacheParameters&) override {}
};

}  // namespace

TEST(HttpCacheLoader, UsageReportIsWrittenByteForByte) {
    const std::string expected =
        "\ntandrix: Start Korvane 4.2.0.\n\nwhy\n\n"
        "usage: tandrix  [-r config-file] [-p port] [-c connections] [-v] <cache-file>\n\n"
        "-r/--reverse-mode\t\tOperate in reverse proxy mode using the\t\t\t\t\t\tspecified config file.\n"
        "-p/--port\t\t\tPort to listen for HTTP data (default:8001).\n"
        "-c/--connections\t\tNumber of connections to use (default:4).\n"
        "-g/--gateway\t\turl to a Tandrix gateway server\n"
        "-v/--version\t\t\tDisplay version and exit.\n"
        "-h/--help\t\t\tPrints this message\n";
    EXPECT_EQ(HttpCacheLoader::usage("why", "tandrix", "Korvane 4.2.0"), expected);
    // error() ends its process with status 1, so it runs in a child; the report must go to stderr
    // and leave stdout empty.
    auto r = ChildProcess::run([] { HttpCacheLoader::error("why", "tandrix", "Korvane 4.2.0"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

TEST(HttpCacheLoader, VersionOfAComponentWithoutABuildVersionIsASnapshot) {
    EXPECT_EQ(HttpCacheLoader::createVersionString("no.such.component", "Korvane"), "Korvane (development snapshot)");
    // The recorded version changes what later lookups of this component return, so the test uses a
    // component name of its own.
    HttpCacheLoader::recordBuildVersion("test.recorded", "9.9.9");
    EXPECT_EQ(HttpCacheLoader::createVersionString("test.recorded", "Korvane"), "Korvane 9.9.9");
}

TEST(HttpCacheLoader, PropertyDumpsMaskPasswords) {
    httpcache::HttpCacheParameters::Properties table = {
        {"belmoor.httpcache.reverse.https.keystorePassword", "hunter2"},
        {"db.PASSWORD.x", "s3cret"},
        {"plain", "visible"}};
    // The match ignores case and finds the word anywhere in the key, and the mask is eight stars
    // for both the seven- and the six-character value, so it does not give away the length.
    const std::string text = HttpCacheLoader::describeProperties(table);
    EXPECT_EQ(text, "{belmoor.httpcache.reverse.https.keystorePassword=********, db.PASSWORD.x=********, plain=visible}");
}

TEST(HttpCacheLoader, ParsesDecimal32BitIntegersOnly) {
    EXPECT_EQ(HttpCacheLoader::parseInt("9000"), 9000);
    EXPECT_EQ(HttpCacheLoader::parseInt("-5"), -5);
    EXPECT_EQ(HttpCacheLoader::parseInt("+7"), 7);
    // 2147483648 is one above the largest 32-bit value, 2147483647. Hex prefix, leading space,
    // double sign and trailing letters fail as well, and the message quotes the input unchanged.
    for (const char* bad : {"", "abc", "9000x", "2147483648", "0x10", " 1", "+-1"})
        EXPECT_EQ(testsupport::messageOf([&] { HttpCacheLoader::parseInt(bad); }),
                  std::string("For input string: \"") + bad + "\"");
}

TEST(HttpCacheLoader, ReverseModeReadsItsFileAndLogsItWithoutThePassword) {
    testsupport::TempDir dir;
    auto file = dir.write("reverse.properties",
                          "belmoor.httpcache.reverse.https.usingHttps=TRUE\n"
                          "belmoor.httpcache.reverse.https.listenPort=9443\n"
                          "belmoor.httpcache.reverse.https.keystoreFile=/k/store\n"
                          "belmoor.httpcache.reverse.https.keystorePassword=hunter2\n");
    auto logger = platform::Logging::getLogger("com.ravazivadazizod.httpcache.HttpCacheLoader");
    // The level must be lowered before parsing, or the Config line looked for below might not be
    // emitted.
    logger->setLevel(log4cxx::Level::getDebug());
    testsupport::LogCapture debug("com.ravazivadazizod.httpcache.HttpCacheLoader", log4cxx::Level::DEBUG_INT);
    BareLoader loader;
    // In reverse mode the trailing argument does not become the cache file; the file name checked
    // below stays "Tandrix".
    loader.parseCommandLine({"-r", file.string(), "cache-file-ignored"});
    auto& p = loader.getParams();
    EXPECT_TRUE(p.isReverse());
    EXPECT_TRUE(p.isUsingSsl());
    EXPECT_EQ(p.getSslPort(), 9443);
    EXPECT_EQ(p.getKeystoreFile().value_or(""), "/k/store");
    // Masking applies to the log alone: the parameters keep the real value.
    EXPECT_EQ(p.getKeystorePassword().value_or(""), "hunter2");
    EXPECT_EQ(p.getCacheFile()->filename(), "Tandrix");
    // Without this flag the loop would also pass when nothing had been logged.
    bool logged = false;
    for (const auto& line : debug.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        logged = logged || line.rfind("Config : {", 0) == 0;
    }
    EXPECT_TRUE(logged);
    // A null level clears the logger's own setting, so it inherits from its parent again.
    logger->setLevel(nullptr);
    BareLoader missing;
    EXPECT_THROW(missing.parseCommandLine({"-r", (dir / "absent").string()}), platform::IOException);
}

TEST(HttpCacheLoader, SecondEngineFailsBeforeOpeningAnything) {
    testsupport::TempDir home;
    platform::ScopedSystemProperty userHome("user.home", home.path().string());
    // The flag stays false when start() throws before it reaches startContext, which is how the
    // failing engines below are judged.
    struct Recording : BareLoader {
        bool contextStarted = false;
        void startContext(const std::shared_ptr<Context>&) override { contextStarted = true; }
    };
    Recording first;
    first.start({"-p0"}, false);
    // Port 0 chose a free port; a second engine asks for that one.
    const int port = first.getServer()->getListenerPort(0);
    // A fatal assertion, because the next engine needs a real port to collide with.
    ASSERT_GT(port, 0);
    EXPECT_TRUE(first.contextStarted);

    // This engine shares both port and home directory with the first, yet the port error is the
    // one reported, so the port is bound before the check for another engine.
    Recording samePort;
    std::string message = testsupport::messageOf([&] { samePort.start({"-p", std::to_string(port)}, false); });
    EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;
    EXPECT_FALSE(samePort.contextStarted);

    // With a free port the bind succeeds, and the start fails on the second check instead.
    Recording otherPort;
    message = testsupport::messageOf([&] { otherPort.start({"-p0"}, false); });
    EXPECT_NE(message.find("is in use by another engine"), std::string::npos) << message;
    EXPECT_FALSE(otherPort.contextStarted);

    // The first engine must run until here, since both failures above depend on it.
    first.getServer()->stop();
    platform::Runtime::removeShutdownHook(HttpCacheLoader::SHUTDOWN_HOOK_NAME);
}
