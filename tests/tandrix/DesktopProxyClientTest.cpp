// A desktop program that follows the system proxy settings finds the
// engine: libproxy's "proxy" tool (the library GNOME programs use) reads the
// settings the loader installed, fetches the engine's auto-configuration
// script and sends a URL the strategies pick to the engine's port, anything
// else direct. Skipped where the tool or its GSettings and script plugins
// are not installed.
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "proxyconfig/SystemProxyConfigurator.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "tandrix/ProxyPacHandler.h"
#include "tandrix/TandrixLoader.h"
#include "util/NativeDeployer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

// Initialised with the other namespace-scope objects, so the sandbox is normally in place before a
// test body touches the settings.
static const bool sandboxed = testsupport::GSettingsSandbox::install();

class Patterns : public durovoveziz::strategy::StrategySelectorBuilder {
    class Selector : public durovoveziz::strategy::StrategySelector {
    public:
        std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return nullptr; }
        std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(const std::string&,
                                                                        const std::shared_ptr<net::HttpHeaders>&) override {
            return nullptr;
        }
        std::vector<std::string> getUriMatchPatterns() override { return {"^http://origin\\.test/"}; }
    };

public:
    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override {
        return std::make_shared<Selector>();
    }
};

bool libproxyInstalled() {
    namespace fs = std::filesystem;
    // With an error code a missing directory gives an empty loop instead of an exception, so the
    // answer is simply false and the test is skipped.
    std::error_code ec;
    bool modules = false;
    for (const auto& dir : fs::directory_iterator("/usr/lib/x86_64-linux-gnu/libproxy", ec)) {
        // Both plugins must lie under the same subdirectory; one in each of two would not count.
        modules = modules || (fs::exists(dir.path() / "modules" / "config_gnome3.so", ec) &&
                              fs::exists(dir.path() / "modules" / "pacrunner_webkit.so", ec));
    }
    return modules && testsupport::GSettingsSandbox::run("command -v proxy >/dev/null") == 0;
}

}  // namespace

TEST(DesktopProxyClient, LibproxyFollowsTheInstalledSettingsToTheEngine) {
    if (!libproxyInstalled())
        GTEST_SKIP() << "libproxy's proxy tool with its gsettings and webkit plugins is not installed";
    // Waits in the deployer return at once during the test. The previous sleeper is put back at
    // the end, as the setting outlives this test.
    auto oldSleeper = util::NativeDeployer::setSleeper([](int64_t) {});
    testsupport::TempDir home("desktop-client-home");
    platform::ScopedSystemProperty homeProperty("user.home", home.path().string());
    // The script's URL names the address the server listens on.
    platform::ScopedSystemProperty localHost("tandrix.localHostName", std::string("127.0.0.1"));
    // Clears a rollback hook that an earlier test may have left under this name, so that the hooks
    // run below belong to this loader.
    platform::Runtime::removeShutdownHook(tandrix::TandrixLoader::ProxyRollbackHook::NAME);

    // The engine's script, served as the main server serves it.
    httpserver::HttpServer server;
    server.addListener(boost::asio::ip::make_address("127.0.0.1"), 0);
    server.bind();
    // Port 0 lets the system choose, so the number is known only after bind. It goes to the loader
    // as its -p option, and the script's URL and the expected engine address are built from it.
    const int32_t port = server.getListenerPort(0);
    tandrix::TandrixLoader loader;
    loader.parseCommandLine({"-p" + std::to_string(port)});
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    context->setStrategySelectorBuilder(std::make_shared<Patterns>());
    auto root = std::make_shared<httpserver::HttpContext>("/");
    root->addHandler(std::make_shared<tandrix::ProxyPacHandler>(loader.getParams(), "resource:/static/proxy.pac", context));
    server.addContext(root);
    server.start();

    auto configurator = tandrix::TandrixLoader::getConfigurator();
    ASSERT_NE(configurator, nullptr);
    // Taken before anything is installed; the same value is expected again after the rollback.
    ASSERT_EQ(configurator->getProxySettings().getConnectionFlags(), 0x1u) << "the sandbox starts untouched";
    loader.configureSystemProxySettings();
    ASSERT_EQ(configurator->getProxySettings().getAutoConfigUrl(),
              std::optional<std::string>("http://127.0.0.1:" + std::to_string(port) + "/proxy.pac"));

    // libproxy takes the GSettings of a GNOME session.
    const std::string env = "XDG_CURRENT_DESKTOP=GNOME DESKTOP_SESSION=gnome GNOME_DESKTOP_SESSION_ID=this-is-deprecated ";
    std::string out;
    // The tool reads one URL per line and answers each with a line. The doubled backslashes leave
    // the line breaks for the shell's printf to make, and timeout turns a hanging tool into a
    // non-zero exit status.
    ASSERT_EQ(testsupport::GSettingsSandbox::run(
                  "printf 'http://origin.test/a.bin\\nhttp://other.test/b\\n' | " + env + "timeout 60 proxy", &out),
              0)
        << out;
    const std::string engine = "http://127.0.0.1:" + std::to_string(port);
    // Only the start of the first line is compared, so further proxies may follow the engine. The
    // remainder must be exactly one direct answer, which also rules out a third line.
    EXPECT_EQ(out.substr(0, out.find('\n')).substr(0, engine.size()), engine) << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), "direct://\n") << out;

    // Runs the rollback here instead of at process exit, so that its effect on the settings can be
    // checked. The hook is then removed to keep it from running again later.
    ASSERT_TRUE(platform::Runtime::runShutdownHooks(10000));
    platform::Runtime::removeShutdownHook(tandrix::TandrixLoader::ProxyRollbackHook::NAME);
    EXPECT_EQ(configurator->getProxySettings().getConnectionFlags(), 0x1u);
    server.stop();
    util::NativeDeployer::setSleeper(oldSleeper);
}
