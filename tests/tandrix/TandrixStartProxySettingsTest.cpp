// The engine program end to end with the system proxy settings (a
// sandboxed GSettings, never the desktop's): a start points them at its
// script and serves its local pages, SIGTERM puts the user's settings back,
// a killed engine's settings are put back by the next engine's exit or by
// the uninstall mode.

#include "tandrix/TandrixLoader.h"

#include "EngineProgram.h"
#include "platform/FileURLConnection.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using enginetest::ask;
using testsupport::GSettingsSandbox;

namespace {

// Runs during static initialization, before any test starts an engine; the variable exists to
// trigger the call.
static const bool sandboxed = GSettingsSandbox::install();

using testsupport::freePort;

// googletest builds a new fixture for each test, so home, policy server and port are fresh every
// time. Within a test all engines share them, which is how a later engine finds what a killed one
// left in the store.
class EngineProxySettings : public ::testing::Test {
protected:
    void SetUp() override {
        staticUrl_ = enginetest::writeStaticDir(home_, policies_);
        // A failed assertion here keeps the test body from running, so no engine starts from
        // settings that are not the expected 'none'.
        ASSERT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'none'");
    }

    // Shared by normal starts and the uninstall run: both need the same home to reach the same
    // store. It has to be called after SetUp has filled staticUrl_.
    std::vector<std::string> properties() const {
        return {"-Duser.home=" + home_.path().string(),
                "-D" + std::string(tandrix::TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl_,
                enginetest::consoleLogging(home_)};
    }
    std::unique_ptr<testsupport::ChildProcess> startEngine() {
        auto args = properties();
        args.insert(args.end(), {"-p", std::to_string(port_), "/noicon"});
        auto engine = enginetest::startEngine(args);
        // EXPECT, because googletest's ASSERT macros cannot be used in a function that returns a
        // value; the engine is returned even if it never reported its start.
        EXPECT_TRUE(engine->waitForErr(enginetest::STARTED, std::chrono::seconds(40)));
        return engine;
    }
    std::string keys() const {
        std::string out;
        GSettingsSandbox::run(std::string(TANDRIX_PROXYCONFIG_TOOL) + " --store '" +
                                  (home_.path() / ".korvane").string() + "' show",
                              &out);
        // Drops whatever the tool prints before its Backup section. If that section is missing,
        // substr throws and the test fails.
        return out.substr(out.find("Backup"));
    }
    // gsettings prints strings with their single quotes, hence "'none'" for the mode and "''" for
    // an empty URL.
    std::string mode() const { return GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"); }
    std::string url() const { return GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"); }
    // Looks at the store as well as the live settings: a backup or override left there could still
    // be applied by a later run.
    void expectUntouched() {
        EXPECT_EQ(mode(), "'none'");
        EXPECT_EQ(url(), "''");
        EXPECT_EQ(keys(), "Backup: not set\nOverride: not set\n");
    }

    testsupport::TempDir home_{"engine-proxy-settings"};
    testsupport::TestOrigin policies_;
    std::string staticUrl_;
    const int port_ = freePort();
};

}  // namespace

TEST_F(EngineProxySettings, StartPointsTheSettingsAtTheEngineAndSigtermPutsThemBack) {
    auto engine = startEngine();
    EXPECT_EQ(mode(), "'auto'");
    EXPECT_EQ(url(), "'http://localhost:" + std::to_string(port_) + "/proxy.pac'");
    const std::string saved = keys();
    EXPECT_NE(saved.find("Backup:\n  ConnectionFlags = 1 (0x1)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Override:\n  ConnectionFlags = 5 (0x5)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("AutodetectFlags = 16 (0x10)"), std::string::npos) << saved;

    // The local pages in the engine's chains.
    std::string ping = ask(port_, "GET", "/protected/api/js/ping.js");
    EXPECT_EQ(ping.substr(0, 15), "HTTP/1.1 200 OK") << ping;
    EXPECT_NE(ping.find("\r\nContent-Type: application/x-javascript\r\n"), std::string::npos) << ping;
    // The offset of 4 skips the blank line's \r\n\r\n, so the whole body is compared to its last
    // byte.
    EXPECT_EQ(ping.substr(ping.find("\r\n\r\n") + 4), "pong=true;\r\ntandrixVersion=\"Korvane 4.2.0\"\r\n");
    EXPECT_EQ(ask(port_, "HEAD", "/protected/api/js/ping.js").rfind("HTTP/1.1 400 unsupported method: HEAD\r\n", 0), 0u);
    // An absolute URL, as a client sends it to a proxy. Names under .example are reserved and do
    // not resolve, so the page has to come from the engine itself.
    std::string status = ask(port_, "GET", "http://config.korvane.example/");
    EXPECT_EQ(status.substr(0, 15), "HTTP/1.1 200 OK") << status;
    EXPECT_NE(status.find("<td>port</td><td>" + std::to_string(port_) + "</td>"), std::string::npos) << status;
    EXPECT_NE(status.find("Korvane 4.2.0"), std::string::npos);
    EXPECT_NE(ask(port_, "GET", "http://config.korvane.example/welcome")
                  .find("\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"),
              std::string::npos);

    auto r = enginetest::stopEngine(*engine);
    // SIGTERM is 15 on Linux, so the expected status is 143.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    expectUntouched();
}

TEST_F(EngineProxySettings, SettingsOfAKilledEngineComeBackAtTheNextExitAndOnUninstall) {
    auto killed = startEngine();
    // SIGKILL cannot be caught, so the engine gets no chance to put anything back.
    killed->signal(SIGKILL);
    // The next engine uses the same port and store, so the killed one has to be gone first.
    killed->wait();
    ASSERT_EQ(mode(), "'auto'") << "a killed engine leaves its settings";

    // This engine starts with the mode already at 'auto'. Had it taken that for the user's own
    // setting, its exit would restore 'auto' and expectUntouched would fail.
    auto next = startEngine();
    auto r = enginetest::stopEngine(*next);
    EXPECT_NE(r.err.find("Detected the proxy settings of an earlier run"), std::string::npos) << r.err;
    expectUntouched();

    killed = startEngine();
    killed->signal(SIGKILL);
    killed->wait();
    ASSERT_EQ(mode(), "'auto'");
    auto args = properties();
    // No port is given: this run reaches the leftover settings through the home directory alone
    // and ends by itself with status 0.
    args.push_back("--uninstall");
    auto uninstall = enginetest::runEngine(args);
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_NE(uninstall.err.find("nativeDoExit()"), std::string::npos) << uninstall.err;
    expectUntouched();
}
