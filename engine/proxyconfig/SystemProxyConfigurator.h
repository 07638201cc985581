#pragma once
// A system proxy configurator: reads and writes the current proxy
// settings and keeps the saved Backup (the user's settings before the
// engine changed them) and Override (the settings the engine installed).
// Each failing operation raises platform::IllegalStateException with its
// own message ("Could not get proxy settings", ...); isBackupSet and
// isOverrideSet never fail.

#include "proxyconfig/Win32ProxySettings.h"

#include <string>

namespace proxyconfig {

class SystemProxyConfigurator {
public:
    virtual ~SystemProxyConfigurator() = default;

    virtual Win32ProxySettings getProxySettings() = 0;
    virtual void setProxySettings(const Win32ProxySettings& settings) = 0;
    // Saves the current settings as Backup, installs these and saves them
    // as Override; a failure leaves the earlier settings and keys.
    virtual void overrideProxySettings(const Win32ProxySettings& settings) = 0;
    // Restores Backup (unless the settings changed after the override) and
    // removes both keys.
    virtual void rollbackProxySettings() = 0;
    virtual Win32ProxySettings getBackupSettings() = 0;
    virtual void setBackupSettings(const Win32ProxySettings& settings) = 0;
    virtual void clearBackupSettings() = 0;
    virtual bool isBackupSet() = 0;
    virtual Win32ProxySettings getOverrideSettings() = 0;
    virtual void setOverrideSettings(const Win32ProxySettings& settings) = 0;
    virtual void clearOverrideSettings() = 0;
    virtual bool isOverrideSet() = 0;
    // "WinInet Version <major>.<minor>"
    virtual std::string getWinInetVersion() = 0;
};

}  // namespace proxyconfig
