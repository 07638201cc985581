// The entry point's uninstall mode, in this process: the roll-back and then
// the exit request, each guarded on its own.
#include "tandrix/Tandrix.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "proxyconfig/SystemProxyConfigurator.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixNativeHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

static const bool sandboxed = testsupport::GSettingsSandbox::install();

std::atomic<int> exits{0};
void recordExit() { exits++; }

// Fails every operation, as a configurator whose library is gone does.
class BrokenConfigurator : public proxyconfig::SystemProxyConfigurator {
public:
    std::atomic<int> calls{0};
    [[noreturn]] void fail() {
        calls++;
        throw platform::UnsatisfiedLinkError("Native function not available: proxyconfig");
    }
    proxyconfig::Win32ProxySettings getProxySettings() override { fail(); }
    void setProxySettings(const proxyconfig::Win32ProxySettings&) override { fail(); }
    void overrideProxySettings(const proxyconfig::Win32ProxySettings&) override { fail(); }
    void rollbackProxySettings() override { fail(); }
    proxyconfig::Win32ProxySettings getBackupSettings() override { fail(); }
    void setBackupSettings(const proxyconfig::Win32ProxySettings&) override { fail(); }
    void clearBackupSettings() override { fail(); }
    bool isBackupSet() override { fail(); }
    proxyconfig::Win32ProxySettings getOverrideSettings() override { fail(); }
    void setOverrideSettings(const proxyconfig::Win32ProxySettings&) override { fail(); }
    void clearOverrideSettings() override { fail(); }
    bool isOverrideSet() override { fail(); }
    std::string getWinInetVersion() override { fail(); }
};

}  // namespace

TEST(TandrixUninstall, FailedRollbackStillAsksTheTrayProgramToExit) {
    // The entry point sets logging up with its file in the user's data
    // directory: a home of the test's own, not the account's. The logging
    // stays as the entry point left it (the appender keeps its open file
    // when the directory goes): destroying log4cxx's rolling file appender
    // trips AddressSanitizer inside the library.
    testsupport::TempDir home("uninstall-home");
    platform::ScopedSystemProperty homeProperty("user.home", home.path().string());
    auto broken = std::make_shared<BrokenConfigurator>();
    auto old = tandrix::TandrixLoader::setConfiguratorFactory([broken] { return broken; });
    const TandrixNativeCallbacks callbacks{nullptr, nullptr, nullptr, &recordExit};
    tandrix_register_native_helper(&callbacks);
    EXPECT_NO_THROW(tandrix::Tandrix::main({"--uninstall"}));
    EXPECT_GT(broken->calls.load(), 0);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".korvane" / "korvane-log.txt"));
    tandrix_register_native_helper(nullptr);
    tandrix::TandrixLoader::setConfiguratorFactory(old);
}
