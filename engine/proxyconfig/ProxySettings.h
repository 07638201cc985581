#pragma once
// The proxy settings of the system as the engine reads and installs them:
// the manual proxy list, the hosts that bypass it, the auto-configuration
// script's URL, the four connection flags and the seven auto-detect flags.

#include <optional>
#include <string>

namespace proxyconfig {

class ProxySettings {
public:
    virtual ~ProxySettings() = default;

    virtual const std::optional<std::string>& getProxy() const = 0;
    virtual void setProxy(std::optional<std::string> proxy) = 0;
    virtual const std::optional<std::string>& getBypass() const = 0;
    virtual void setBypass(std::optional<std::string> bypass) = 0;
    virtual const std::optional<std::string>& getAutoConfigUrl() const = 0;
    virtual void setAutoConfigUrl(std::optional<std::string> url) = 0;

    virtual bool isDirectEnabled() const = 0;
    virtual void setDirectEnabled(bool enabled) = 0;
    virtual bool isProxyEnabled() const = 0;
    virtual void setProxyEnabled(bool enabled) = 0;
    virtual bool isAutoDiscoveryEnabled() const = 0;
    virtual void setAutoDiscoveryEnabled(bool enabled) = 0;
    virtual bool isAutoConfigEnabled() const = 0;
    virtual void setAutoConfigEnabled(bool enabled) = 0;

    virtual bool isUserSet() const = 0;
    virtual void setUserSet(bool set) = 0;
    virtual bool shouldAlwaysDetect() const = 0;
    virtual void setAlwaysDetect(bool detect) = 0;
    virtual bool isDetectionRun() const = 0;
    virtual void setDetectionRun(bool run) = 0;
    virtual bool isMigrated() const = 0;
    virtual void setMigrated(bool migrated) = 0;
    virtual bool dontCacheProxyResult() const = 0;
    virtual void setDontCacheProxyResult(bool dontCache) = 0;
    virtual bool shouldCacheInitRun() const = 0;
    virtual void setCacheInitRun(bool run) = 0;
    virtual bool isDetectionSuspect() const = 0;
    virtual void setDetectionSuspect(bool suspect) = 0;

    virtual std::string toString() const = 0;
};

}  // namespace proxyconfig
