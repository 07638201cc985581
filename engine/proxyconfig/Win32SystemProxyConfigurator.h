#pragma once
// The system proxy configurator over the native library "proxyconfig":
// each operation calls the library's function of the same name.
//
// The library is deployed from the engine's resources into the data
// directory and loaded when the first configurator is made, once per
// process. A library that is listed but does not load makes that creation
// fail with platform::UnsatisfiedLinkError, and every later one. A library
// that is not listed for the platform prints "Unable to find native library
// for proxyconfig" on the standard output; the configurator is still made
// and each of its operations then fails with platform::UnsatisfiedLinkError.
//
// The library keeps its saved keys in the engine's data directory, passed to
// it before every call. Calls are serialised, so two threads (the exit hook
// and an uninstall, say) never run library functions at once.

#include "proxyconfig/SystemProxyConfigurator.h"

namespace proxyconfig {

class Win32SystemProxyConfigurator final : public SystemProxyConfigurator {
public:
    static constexpr const char* LIBRARY_NAME = "proxyconfig";
    static constexpr const char* CLASS_NAME = "com.ravazivadazizod.proxyconfig.Win32SystemProxyConfigurator";

    Win32SystemProxyConfigurator();

    Win32ProxySettings getProxySettings() override;
    void setProxySettings(const Win32ProxySettings& settings) override;
    void overrideProxySettings(const Win32ProxySettings& settings) override;
    void rollbackProxySettings() override;
    Win32ProxySettings getBackupSettings() override;
    void setBackupSettings(const Win32ProxySettings& settings) override;
    void clearBackupSettings() override;
    bool isBackupSet() override;
    Win32ProxySettings getOverrideSettings() override;
    void setOverrideSettings(const Win32ProxySettings& settings) override;
    void clearOverrideSettings() override;
    bool isOverrideSet() override;
    std::string getWinInetVersion() override;

    // Whether the library's current settings are the desktop's GSettings
    // (false: its own store, where the schema is not installed).
    bool usesDesktopSettings();
};

}  // namespace proxyconfig
