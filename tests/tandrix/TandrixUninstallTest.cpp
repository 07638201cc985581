// The entry point's uninstall mode, in this process: the roll-back and then
// the exit request, each guarded on its own.
#include "tandrix/Tandrix.h"

#include "platform/Exception.h"
#include "proxyconfig/SystemProxyConfigurator.h"
#include "support/GSettingsSandbox.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixNativeHelper.h"

#include <gtest/gtest.h>

#include <atomic>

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
    auto broken = std::make_shared<BrokenConfigurator>();
    auto old = tandrix::TandrixLoader::setConfiguratorFactory([broken] { return broken; });
    const TandrixNativeCallbacks callbacks{nullptr, nullptr, nullptr, &recordExit};
    tandrix_register_native_helper(&callbacks);
    EXPECT_NO_THROW(tandrix::Tandrix::main({"--uninstall"}));
    EXPECT_GT(broken->calls.load(), 0);
    EXPECT_EQ(exits.load(), 1);
    tandrix_register_native_helper(nullptr);
    tandrix::TandrixLoader::setConfiguratorFactory(old);
}
