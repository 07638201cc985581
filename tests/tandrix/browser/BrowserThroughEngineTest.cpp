// A real browser through the engine program: headless Chromium (Debian's
// chromium package) against build/engine/tandrix and loopback origins.
// Chromium sends no loopback name through a proxy, so the pages live at
// names under .test, which a strategy pattern of the engine picks and the
// engine's "http.resolve" setting maps to the origin; Chromium itself can
// reach them only through the engine. Each browser runs with a profile of
// its own, in a process group of its own that is killed when its time is
// up. Skipped where chromium is not installed.

#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixSettings.h"

#include "../EngineProgram.h"
#include "kelvra/AbstractRangeScheduler.h"
#include "kelvra/KelvraContext.h"
#include "platform/CurlHttpURLConnection.h"
#include "platform/FileURLConnection.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using enginetest::readFile;
using testsupport::GSettingsSandbox;

namespace {

using testsupport::freePort;

// The engine installs its proxy settings: in the test's sandbox, which the
// browser of the system-settings case reads.
static const bool sandboxed = GSettingsSandbox::install();

// The maker's domain the engine is started with.
const std::string MAKER_DOMAIN = "maker.test";

// Bounds that a sanitizer build of the engine on a loaded machine keeps
// (together within the test's CTest time-out): the engine's start, its
// first strategy document, one browser run (start, proxy script, page,
// exit), the engine's end.
constexpr auto ENGINE_START = std::chrono::seconds(90);
constexpr auto STRATEGY_LOAD = std::chrono::seconds(60);
constexpr auto BROWSER_RUN = std::chrono::seconds(100);
constexpr auto ENGINE_END = std::chrono::seconds(30);

// The browser as the user's PATH finds it.
std::optional<std::string> findChromium() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/chromium";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The strategy document: one configuration whose URI pattern picks every
// URL of origin.test, whatever its port.
const char* STRATEGIES =
    "<StrategySelector><DownloadStrategies><DownloadStrategy id=\"fast\">"
    "<DefaultAcceleratorSourceFactory authorities=\"2\"/><DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/>"
    "</DownloadStrategy></DownloadStrategies><StrategyConfigurations>"
    "<StrategyConfiguration id=\"origin\" strategy=\"fast\"><RequestMatcher>"
    "<UriMatch>^http://origin\\.test:[0-9]+/</UriMatch>"
    "</RequestMatcher></StrategyConfiguration></StrategyConfigurations></StrategySelector>";
// How the pattern stands in the engine's auto-configuration script.
const char* SCRIPT_PATTERN = "url.match(/^http:\\/\\/origin\\.test:[0-9]+\\//)";

class BrowserThroughEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = findChromium();
        if (!found) GTEST_SKIP() << "chromium is not installed (scripts/setup installs Debian's chromium)";
        chromium_ = *found;
        policies_.putContent("/strategy.xml", STRATEGIES, "text/xml");
        startEngine();
    }

    void TearDown() override {
        if (!engine_) return;
        auto r = enginetest::stopEngine(*engine_, ENGINE_END);
        EXPECT_FALSE(r.timedOut) << "the engine did not end on SIGTERM\n" << logTail();
        // Its shutdown hooks ran, and no sanitizer of its build stopped it.
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err << "\n" << logTail();
    }

    void startEngine() {
        // The built-in static files, with the policy documents at the policy
        // origin; the engine logs to its data directory's file.
        staticUrl_ = enginetest::writeStaticDir(home_, policies_);
        engine_ = enginetest::startEngine({
            "-Duser.home=" + home_.path().string(),
            "-D" + std::string(tandrix::TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl_,
            "-D" + std::string(tandrix::TandrixSettings::MAKER_DOMAIN_PROPERTY) + "=" + MAKER_DOMAIN,
            // Nothing of the start reaches past the loopback origins.
            "-D" + std::string(tandrix::TandrixSettings::POLICY_HOST_PROPERTY) + "=127.0.0.1:" +
                std::to_string(policies_.port()),
            "-D" + std::string(platform::CurlHttpURLConnection::RESOLVE_PROPERTY) + "=origin.test:" +
                std::to_string(origin_.port()) + ":127.0.0.1",
            "-p",
            std::to_string(port_),
            "/noicon"});
        ASSERT_TRUE(enginetest::waitForFileText(log(), enginetest::STARTED, ENGINE_START)) << logTail();
        // The strategy document comes after the start: wait until the script
        // the browser will read carries its pattern.
        std::string script;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                script = enginetest::get(port_, "/proxy.pac");
                return script.find(SCRIPT_PATTERN) != std::string::npos;
            },
            STRATEGY_LOAD))
            << script;
    }

    std::filesystem::path log() const { return enginetest::defaultLog(home_); }
    std::string logTail() const {
        const std::string text = readFile(log());
        return "engine log (end):\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
    std::string scriptUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
    std::string originUrl(const std::string& path) const {
        return "http://origin.test:" + std::to_string(origin_.port()) + path;
    }

    // Runs headless Chromium with the flags and a fresh profile, and prints
    // the page's document (--dump-dom url). followDesktop: the environment of
    // a GNOME session, where Chromium takes the system proxy settings from
    // GSettings (the test's sandbox); otherwise no desktop is named and
    // only the flags configure its proxy. Chromium's network log goes to
    // netLog().
    testsupport::ChildProcess::Result browse(const std::vector<std::string>& flags, const std::string& url,
                                             bool followDesktop) {
        std::vector<std::string> args = {
            chromium_, "--headless", "--no-sandbox", "--user-data-dir=" + (profile_.path() / "profile").string(),
            "--no-first-run", "--disable-gpu", "--disable-extensions", "--disable-sync",
            "--disable-background-networking", "--disable-component-update", "--disable-crash-reporter",
            // The browser's own look-ups (its background services, a DIRECT
            // answer) never reach a name server: only the engine resolves
            // names.
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
            "--log-net-log=" + netLog().string()};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"--dump-dom", url});

        // The test's environment (its GSettings sandbox included) without
        // proxy variables and desktop names, which would configure the
        // browser's proxy in place of what the case sets.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, "_proxy") == 0) continue;
            if (name == "HOME" || name == "XDG_CURRENT_DESKTOP" || name == "DESKTOP_SESSION" ||
                name == "GNOME_DESKTOP_SESSION_ID" || name == "KDE_FULL_SESSION" || name == "KDE_SESSION_VERSION")
                continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + profile_.path().string());
        if (followDesktop) env.insert(env.end(), {"XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome"});

        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        testsupport::ChildProcess browser([&] {
            // The browser's helpers (zygote, renderer, network service) join
            // its group, so one signal ends them all.
            ::setpgid(0, 0);
            ::execve(argv[0], argv.data(), envp.data());
            std::perror("execve chromium");
            ::_exit(127);
        });
        auto result = browser.wait(BROWSER_RUN);
        ::kill(-browser.pid(), SIGKILL);
        return result;
    }
    std::filesystem::path netLog() const { return profile_.path() / "netlog.json"; }

    // The origin's requests for path: at least one, each made by the
    // engine's download client for the origin.test name (a strategy picks
    // the URL, so the cache fetches it with its own requests, which carry
    // the client's User-Agent and scheduled ranges in place of the
    // browser's headers).
    void expectFetchedByTheEngine(const std::string& path) {
        size_t seen = 0;
        for (const auto& r : origin_.requests()) {
            if (r.path != path) continue;
            ++seen;
            std::string headers;
            for (const auto& [name, value] : r.headers) headers += "\n" + name + ": " + value;
            EXPECT_EQ(r.header("User-Agent").value_or("").rfind(kelvra::KelvraContext::USER_AGENT_PREFIX, 0), 0u)
                << r.method << " " << r.target << " was not the engine's" << headers;
            EXPECT_TRUE(r.header(kelvra::AbstractRangeScheduler::SCHEDULED_RANGES_HEADER)) << headers;
            EXPECT_EQ(r.header("Host").value_or(""), "origin.test:" + std::to_string(origin_.port())) << headers;
        }
        EXPECT_GT(seen, 0u) << "the origin never saw " << path;
    }

    testsupport::TempDir home_{"browser-engine-home"};
    testsupport::TempDir profile_{"browser-profile"};
    testsupport::TestOrigin policies_;
    testsupport::TestOrigin origin_;
    std::string staticUrl_;
    std::string chromium_;
    const int port_ = freePort();
    std::unique_ptr<testsupport::ChildProcess> engine_;
};

const char* PAGE =
    "<html><head><title>Origin page</title></head><body><p id=\"mark\">Served at the test origin</p></body></html>";
const char* PAGE_MARK = "<p id=\"mark\">Served at the test origin</p>";

}  // namespace

TEST_F(BrowserThroughEngine, ProxyScriptSendsThePickedPageThroughTheEngine) {
    origin_.putContent("/page.html", PAGE, "text/html");
    auto r = browse({"--proxy-pac-url=" + scriptUrl()}, originUrl("/page.html"), false);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(PAGE_MARK), std::string::npos) << r.out << "\n" << r.err << "\n" << logTail();
    expectFetchedByTheEngine("/page.html");
}

TEST_F(BrowserThroughEngine, MultiSourceLinkRedirectsToTheVrellHostWhichServesTheFile) {
    const std::string text = "Bytes of the authority's own text file";
    origin_.putContent("/f.txt", text, "text/plain");
    const std::string link = "http://" + MAKER_DOMAIN + "/vrell/" + originUrl("/f.txt");
    auto r = browse({"--proxy-pac-url=" + scriptUrl()}, link, false);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out << "\n" << r.err << "\n" << logTail();
    // The browser itself followed the redirect to the "vrell." form.
    const std::string vrellUrl = "http://vrell.origin.test:" + std::to_string(origin_.port()) + "/f.txt";
    EXPECT_NE(readFile(netLog()).find("\"" + vrellUrl + "\""), std::string::npos)
        << "the browser's network log never names " << vrellUrl;
    expectFetchedByTheEngine("/f.txt");

    // The link's answer, as the browser got it.
    const std::string answer = enginetest::get(port_, link);
    EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + vrellUrl + "\r\n"), std::string::npos) << answer;
}

TEST_F(BrowserThroughEngine, BrowserWithoutProxyFlagsFollowsTheSystemSettingsTheEngineInstalled) {
    ASSERT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'auto'");
    ASSERT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"),
              "'http://localhost:" + std::to_string(port_) + "/proxy.pac'");
    origin_.putContent("/page.html", PAGE, "text/html");
    auto r = browse({}, originUrl("/page.html"), true);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(PAGE_MARK), std::string::npos) << r.out << "\n" << r.err << "\n" << logTail();
    expectFetchedByTheEngine("/page.html");
}
