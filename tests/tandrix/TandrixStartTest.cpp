// The engine's start sequence end to end, in child processes: the entry
// point with its default logging, the start words, the self-check, the
// second engine on the same port and the shutdown on SIGTERM.

#include "tandrix/TandrixLoader.h"

#include "../httpserver/RawClient.h"
#include "httpserver/HttpServer.h"
#include "platform/FileURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "support/ChildProcess.h"
#include "support/GSettingsSandbox.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/Tandrix.h"
#include "tandrix/TandrixAppUi.h"
#include "tandrix/TandrixSettings.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using httpservertest::RawClient;
using tandrix::TandrixLoader;

namespace {

// The engines started here install their proxy settings: in a sandbox,
// never the desktop's.
static const bool sandboxed = testsupport::GSettingsSandbox::install();

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    ::close(fd);
    return ntohs(in.sin_port);
}

std::string get(int port, const std::string& target) {
    RawClient client(port, "127.0.0.1");
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.readAll();
}

std::string readResource(const std::string& url) {
    auto in = platform::URL(url).openConnection()->getInputStream();
    std::string bytes;
    uint8_t buf[4096];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) bytes.append(reinterpret_cast<char*>(buf), n);
    in->close();
    return bytes;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A static directory with the built-in auto-configuration template and
// request rules, whose policy documents live at the given loopback origin
// (tests never reach the network).
std::string writeStaticDir(const testsupport::TempDir& dir, const testsupport::TestOrigin& origin) {
    std::string policies = origin.url("");
    while (!policies.empty() && policies.back() == '/') policies.pop_back();
    dir.write("static/tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + policies + "/mirror.xml\n" +
                                               "tandrix.gatewayConfiguration=" + policies + "/gateway.xml\n" +
                                               "tandrix.strategyConfiguration=" + policies + "/strategy.xml\n");
    dir.write("static/gateway.properties", "");
    dir.write("static/proxy.properties", readResource("resource:/static/proxy.properties"));
    dir.write("static/proxy.pac", readResource("resource:/static/proxy.pac"));
    // A logging configuration that writes to the error output.
    dir.write("console.properties",
              "log4j.rootLogger=INFO, E\n"
              "log4j.appender.E=org.apache.log4j.ConsoleAppender\n"
              "log4j.appender.E.Target=System.err\n"
              "log4j.appender.E.layout=ThreadNamePatternLayout\n"
              "log4j.appender.E.layout.ConversionPattern=%-5p [%t] %c{2} - %m%n\n");
    return platform::FileURLConnection::toUrlText(dir.path() / "static", true);
}

// Runs the engine program (build/engine/tandrix) in the child, a fresh
// process: leading -D arguments are its system properties.
[[noreturn]] void execEngine(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"tandrix"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TANDRIX_RUNNER, argv.data());
    std::perror("execv " TANDRIX_RUNNER);
    ::_exit(127);
}

// The waits of a failed start, shortened.
const std::vector<std::string> QUICK = {"-Dtandrix.exitPauseMillis=10", "-Dtandrix.checkBudgetMillis=300",
                                        "-Dtandrix.checkIntervalMillis=20"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(TandrixStart, EngineStartsServesStaysAloneOnItsPortAndShutsDownOnSigterm) {
    testsupport::TempDir home;
    // The policy server knows no documents: the engine starts with its defaults.
    testsupport::TestOrigin policies;
    const std::string staticUrl = writeStaticDir(home, policies);
    const int port = freePort();
    const std::vector<std::string> properties = {"-Duser.home=" + home.path().string(),
                                                 "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl};
    testsupport::ChildProcess engine([&] {
        execEngine(with(properties, {"-Dtandrix.dumpProperties=TRUE", "-Dtest.keystorePassword=hunter2", "-p",
                                     std::to_string(port), "/noicon"}));
    });
    // The default logging configuration writes the data directory's log file.
    const auto log = home.path() / ".korvane" / "korvane-log.txt";
    ASSERT_TRUE(testsupport::eventually([&] { return readFile(log).find("Started Korvane 4.2.0") != std::string::npos; },
                                        std::chrono::seconds(40)))
        << readFile(log);
    std::string text = readFile(log);
    const auto up = text.find("Proxy interface is up and running");
    ASSERT_NE(up, std::string::npos) << text;
    EXPECT_LT(up, text.find("Started Korvane 4.2.0"));
    // The layout: level, thread, ISO 8601 time, the logger's last two names.
    const auto started = text.rfind('\n', text.find("Started Korvane 4.2.0"));
    ASSERT_NE(started, std::string::npos);
    const std::string line = text.substr(started + 1, text.find('\n', started + 1) - started - 1);
    EXPECT_EQ(line.substr(0, 7), "INFO  [") << line;
    EXPECT_NE(line.find(" tandrix.TandrixLoader  - Started Korvane 4.2.0"), std::string::npos) << line;
    EXPECT_EQ(get(port, "/proxy.pac").substr(9, 3), "200");
    // The proxy is the root context's last handler.
    policies.putContent("/f", "forwarded bytes");
    {
        RawClient client(port, "127.0.0.1");
        client.send("GET " + policies.url("/f") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(policies.port()) +
                    "\r\nConnection: close\r\n\r\n");
        const std::string answer = client.readAll();
        EXPECT_EQ(answer.substr(9, 3), "200") << answer;
        EXPECT_EQ(answer.substr(answer.size() - 15), "forwarded bytes") << answer;
    }
    auto seen = policies.lastRequest();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path, "/f");
    EXPECT_NE(seen->header("Via").value_or("").find("Korvane 4.2.0"), std::string::npos);

    // A second engine on the port finds the first one answering and ends.
    testsupport::ChildProcess secondEngine([&] {
        execEngine(with(with(properties, QUICK),
                        {"-Dlogging.configuration=" + platform::FileURLConnection::toUrlText(home.path() / "console.properties", false),
                         "-p", std::to_string(port)}));
    });
    auto second = secondEngine.wait();
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("Korvane is already running"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("Exiting in 30 seconds\nExiting\n"), std::string::npos) << second.err;
    // One on another port would share the first one's cache: it ends too.
    testsupport::ChildProcess thirdEngine([&] {
        execEngine(with(with(properties, QUICK),
                        {"-Dlogging.configuration=" + platform::FileURLConnection::toUrlText(home.path() / "console.properties", false),
                         "-p", std::to_string(freePort())}));
    });
    auto third = thirdEngine.wait();
    EXPECT_EQ(third.status, 1) << third.err;
    EXPECT_NE(third.err.find("Caught exception starting Korvane"), std::string::npos) << third.err;
    EXPECT_NE(third.err.find("is in use by another engine"), std::string::npos) << third.err;
    EXPECT_EQ(get(port, "/proxy.pac").substr(9, 3), "200");

    engine.signal(SIGTERM);
    auto r = engine.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    text = readFile(log);
    EXPECT_NE(text.find("Shutting down."), std::string::npos) << text;
    EXPECT_NE(text.find("Final Stats"), std::string::npos) << text;
    // The property dump, with the password masked.
    EXPECT_EQ(r.out.rfind("#Initial Properties\n#", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("test.keystorePassword=********\n"), std::string::npos);
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

TEST(TandrixStart, EngineOnAnotherProgramsPortAndOneThatCannotCheckItselfBothExit) {
    testsupport::TempDir home;
    testsupport::TestOrigin policies;
    const std::string staticUrl = writeStaticDir(home, policies);
    // Something that is not an engine holds the port.
    httpserver::HttpServer other;
    other.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
    other.start();
    const int taken = other.getListenerPort(0);
    struct Case {
        int port;
        std::string staticUrl;
        const char* expected;
    };
    // A static directory without the auto-configuration template: nothing
    // answers the self-check.
    home.write("bare/tandrix.properties", "");
    const Case cases[] = {
        {taken, staticUrl, "Another application is running on port "},
        {freePort(), platform::FileURLConnection::toUrlText(home.path() / "bare", true), "Proxy interface did not come up"},
    };
    for (const auto& c : cases) {
        testsupport::ChildProcess child([&] {
            execEngine(with(QUICK, {"-Duser.home=" + home.path().string(),
                                    "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + c.staticUrl,
                                    // The built-in policy locations, on the test's policy server.
                                    "-D" + std::string(tandrix::TandrixSettings::POLICY_HOST_PROPERTY) +
                                        "=127.0.0.1:" + std::to_string(policies.port()),
                                    "-Dlogging.configuration=" +
                                        platform::FileURLConnection::toUrlText(home.path() / "console.properties", false),
                                    "-p", std::to_string(c.port)}));
        });
        auto r = child.wait();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Exiting in 30 seconds\nExiting\n"), std::string::npos) << r.err;
    }
    other.stop();
}

TEST(TandrixStart, StartWordsSkipTheirFirstCharacterAndIgnoreCase) {
    struct Case {
        std::vector<std::string> words;
        bool noIcon;
        bool nativeLoader;
        std::string appName;
        std::string appDesc;
    };
    const Case cases[] = {
        {{}, false, true, "Tandrix", "Tandrix"},
        {{"/NOICON", "-p", "9000"}, true, true, "Tandrix", "Tandrix"},
        {{"/APPDESC=Video Player", "xapp="}, false, true, "Tandrix ", "Tandrix Video Player"},
        {{"-nonativeloader", "noicon", "n"}, false, false, "Tandrix", "Tandrix"},
        {{"/app=One", "/app=Two"}, false, true, "Tandrix One Two", "Tandrix"},
    };
    for (const auto& c : cases) {
        TandrixLoader loader;
        loader.takeStartWords(c.words);
        EXPECT_EQ(loader.isNoIcon(), c.noIcon) << c.words.size();
        EXPECT_EQ(loader.isUseNativeLoader(), c.nativeLoader);
        EXPECT_EQ(loader.getStartAppName(), c.appName);
        EXPECT_EQ(loader.getAppDesc(), c.appDesc);
    }
}

TEST(TandrixStart, DesktopBridgeIsMadeUnlessNoIcon) {
    tandrix::TandrixAppUi::resetForTests();
    {
        TandrixLoader loader;
        loader.parseCommandLine({});
        loader.takeStartWords({"/noicon"});
        loader.createDesktopBridge();
        EXPECT_FALSE(loader.getAppUi());
    }
    TandrixLoader loader;
    loader.parseCommandLine({});
    // The tray program gave no callbacks: the test message fails and is only logged.
    loader.createDesktopBridge();
    ASSERT_TRUE(loader.getAppUi());
    EXPECT_EQ(loader.getAppUi()->getVersion(), "Korvane 4.2.0");
    tandrix::TandrixAppUi::resetForTests();
}
