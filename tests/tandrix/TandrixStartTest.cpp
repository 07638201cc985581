// The engine's start sequence end to end, in child processes: the entry
// point with its default logging, the start words, the self-check, the
// second engine on the same port and the shutdown on SIGTERM.

#include "tandrix/TandrixLoader.h"

#include "../httpserver/RawClient.h"
#include "EngineProgram.h"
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
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/Tandrix.h"
#include "tandrix/TandrixAppUi.h"
#include "tandrix/TandrixSettings.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using enginetest::execEngine;
using enginetest::get;
using enginetest::readFile;
using enginetest::writeStaticDir;
using httpservertest::RawClient;
using tandrix::TandrixLoader;

namespace {

// The engines started here install their proxy settings: in a sandbox,
// never the desktop's.
static const bool sandboxed = testsupport::GSettingsSandbox::install();

using testsupport::freePort;

// A port for the main server whose next port (the peer server's, on every
// interface) is free as well. Both lie below the ephemeral range: the
// kernel hands ports next to a bound one to outgoing connections, which
// would take the peer server's port now and then.
int freePortPair() {
    auto bindable = [](int port, uint32_t address) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(address);
        in.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        ::close(fd);
        return ok;
    };
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = 20000 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + attempt * 104729u) % 12000u);
        if (bindable(port, INADDR_LOOPBACK) && bindable(port + 1, INADDR_ANY)) return port;
    }
    return freePort();
}

// The waits of a failed start, shortened.
const std::vector<std::string> QUICK = {"-Dtandrix.exitPauseMillis=10", "-Dtandrix.checkBudgetMillis=300",
                                        "-Dtandrix.checkIntervalMillis=20"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The inodes of the sockets in the kernel's table (/proc/net/udp, tcp, ...)
// of this network namespace, optionally only those bound to a local port.
std::set<std::string> socketInodes(const char* table, int localPort = -1) {
    std::set<std::string> inodes;
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (localPort >= 0) {
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != localPort) continue;
        }
        inodes.insert(inode);
    }
    return inodes;
}

// The inodes of the sockets the process holds open.
std::set<std::string> processSocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& x : a)
        if (b.count(x)) return true;
    return false;
}

}  // namespace

TEST(TandrixStart, EngineStartsServesStaysAloneOnItsPortAndShutsDownOnSigterm) {
    testsupport::TempDir home;
    // The policy server knows no documents: the engine starts with its defaults.
    testsupport::TestOrigin policies;
    const std::string staticUrl = writeStaticDir(home, policies);
    const int port = freePort();
    // No discovery: tests never multicast to the machine's networks.
    const std::vector<std::string> properties = {"-Duser.home=" + home.path().string(),
                                                 "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl,
                                                 "-Dtandrix.enableMicp=false"};
    testsupport::ChildProcess engine([&] {
        execEngine(with(properties, {"-Dtandrix.dumpProperties=TRUE", "-Dtest.keystorePassword=hunter2", "-p",
                                     std::to_string(port), "/noicon"}));
    });
    // The default logging configuration writes the data directory's log file.
    const auto log = enginetest::defaultLog(home);
    ASSERT_TRUE(enginetest::waitForFileText(log, enginetest::STARTED, std::chrono::seconds(40))) << readFile(log);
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
                        {enginetest::consoleLogging(home),
                         "-p", std::to_string(port)}));
    });
    auto second = secondEngine.wait();
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("Korvane is already running"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("Exiting in 30 seconds\nExiting\n"), std::string::npos) << second.err;
    // One on another port would share the first one's cache: it ends too.
    testsupport::ChildProcess thirdEngine([&] {
        execEngine(with(with(properties, QUICK),
                        {enginetest::consoleLogging(home),
                         "-p", std::to_string(freePort())}));
    });
    auto third = thirdEngine.wait();
    EXPECT_EQ(third.status, 1) << third.err;
    EXPECT_NE(third.err.find("Caught exception starting Korvane"), std::string::npos) << third.err;
    EXPECT_NE(third.err.find("is in use by another engine"), std::string::npos) << third.err;
    EXPECT_EQ(get(port, "/proxy.pac").substr(9, 3), "200");

    auto r = enginetest::stopEngine(engine);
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
            execEngine(with(QUICK, {"-Duser.home=" + home.path().string(), "-Dtandrix.enableMicp=false",
                                    "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + c.staticUrl,
                                    // The built-in policy locations, on the test's policy server.
                                    "-D" + std::string(tandrix::TandrixSettings::POLICY_HOST_PROPERTY) +
                                        "=127.0.0.1:" + std::to_string(policies.port()),
                                    enginetest::consoleLogging(home),
                                    "-p", std::to_string(c.port)}));
        });
        auto r = child.wait();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Exiting in 30 seconds\nExiting\n"), std::string::npos) << r.err;
    }
    other.stop();
}

TEST(TandrixStart, EachAdvertisementBaseIsLeasedOnceAndDiscoverySwitchedOffBindsNoSocket) {
    testsupport::TempDir home;
    testsupport::TestOrigin policies;
    const std::string staticUrl = writeStaticDir(home, policies);
    for (const char* path : {"/lease-a", "/lease-b"})
        policies.setHandler(path, [](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
            return testsupport::OriginReply::withStatus(200, "600000\n");
        });
    const std::string first = policies.url("/lease-a");
    const std::string second = policies.url("/lease-b");
    const int port = freePortPair();
    testsupport::ChildProcess engine([&] {
        execEngine({"-Duser.home=" + home.path().string(),
                    "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl, "-p",
                    std::to_string(port), "-a", first, "-a", first, "-a", second, "-X", "enableMicp=false", "/noicon"});
    });
    const auto log = enginetest::defaultLog(home);
    ASSERT_TRUE(enginetest::waitForFileText(log, enginetest::STARTED, std::chrono::seconds(40))) << readFile(log);
    // Leases are asked one after another in the order given: once the second
    // base is asked, a repeated request for the first would have come.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (const auto& r : policies.requests())
                if (r.path == "/lease-b") return true;
            return false;
        },
        std::chrono::seconds(30)))
        << readFile(log);
    std::vector<testsupport::OriginRequest> leases;
    for (const auto& r : policies.requests())
        if (r.path == "/lease-a") leases.push_back(r);
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].method, "POST");
    EXPECT_EQ(leases[0].body.substr(0, leases[0].body.find("\r\n")),
              "http://@@X-OBSERVED_IP@@:" + std::to_string(port + 1) + "/uri-res/I2R/")
        << leases[0].body;

    // Discovery comes before "Started": by now it would hold its sockets.
    // The peer server's listening socket shows that the process's sockets
    // are seen at all.
    const auto held = processSocketInodes(engine.pid());
    auto peer = socketInodes("tcp", port + 1);
    auto peer6 = socketInodes("tcp6", port + 1);
    peer.insert(peer6.begin(), peer6.end());
    EXPECT_TRUE(intersects(held, peer)) << readFile(log);
    auto udp = socketInodes("udp");
    auto udp6 = socketInodes("udp6");
    udp.insert(udp6.begin(), udp6.end());
    EXPECT_FALSE(intersects(held, udp));

    auto r = enginetest::stopEngine(engine);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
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
