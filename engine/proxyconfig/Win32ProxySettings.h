#pragma once
// The settings record exchanged with the system proxy configurator. A new
// record has every flag false and the three texts none.
//
// As the native library's record: each connection flag and auto-detect
// flag is one bit (PROXY_TYPE_DIRECT 0x1, PROXY_TYPE_PROXY 0x2,
// PROXY_TYPE_AUTO_PROXY_URL 0x4, PROXY_TYPE_AUTO_DETECT 0x8; the
// AUTO_PROXY_FLAG_ bits USER_SET 0x1 to DETECTION_SUSPECT 0x40); other bits
// are dropped. A text that is none goes to the library as the empty text.

#include "proxyconfig/ProxySettings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace proxyconfig {

class Win32ProxySettings final : public ProxySettings {
public:
    static constexpr uint32_t PROXY_TYPE_DIRECT = 0x1;
    static constexpr uint32_t PROXY_TYPE_PROXY = 0x2;
    static constexpr uint32_t PROXY_TYPE_AUTO_PROXY_URL = 0x4;
    static constexpr uint32_t PROXY_TYPE_AUTO_DETECT = 0x8;

    static constexpr uint32_t AUTO_PROXY_FLAG_USER_SET = 0x1;
    static constexpr uint32_t AUTO_PROXY_FLAG_ALWAYS_DETECT = 0x2;
    static constexpr uint32_t AUTO_PROXY_FLAG_DETECTION_RUN = 0x4;
    static constexpr uint32_t AUTO_PROXY_FLAG_MIGRATED = 0x8;
    static constexpr uint32_t AUTO_PROXY_FLAG_DONT_CACHE_PROXY_RESULT = 0x10;
    static constexpr uint32_t AUTO_PROXY_FLAG_CACHE_INIT_RUN = 0x20;
    static constexpr uint32_t AUTO_PROXY_FLAG_DETECTION_SUSPECT = 0x40;

    const std::optional<std::string>& getProxy() const override { return proxy_; }
    void setProxy(std::optional<std::string> proxy) override { proxy_ = std::move(proxy); }
    const std::optional<std::string>& getBypass() const override { return bypass_; }
    void setBypass(std::optional<std::string> bypass) override { bypass_ = std::move(bypass); }
    const std::optional<std::string>& getAutoConfigUrl() const override { return autoConfigUrl_; }
    void setAutoConfigUrl(std::optional<std::string> url) override { autoConfigUrl_ = std::move(url); }

    bool isDirectEnabled() const override { return directEnabled_; }
    void setDirectEnabled(bool enabled) override { directEnabled_ = enabled; }
    bool isProxyEnabled() const override { return proxyEnabled_; }
    void setProxyEnabled(bool enabled) override { proxyEnabled_ = enabled; }
    bool isAutoDiscoveryEnabled() const override { return autoDiscoveryEnabled_; }
    void setAutoDiscoveryEnabled(bool enabled) override { autoDiscoveryEnabled_ = enabled; }
    bool isAutoConfigEnabled() const override { return autoConfigEnabled_; }
    void setAutoConfigEnabled(bool enabled) override { autoConfigEnabled_ = enabled; }

    bool isUserSet() const override { return userSet_; }
    void setUserSet(bool set) override { userSet_ = set; }
    bool shouldAlwaysDetect() const override { return alwaysDetect_; }
    void setAlwaysDetect(bool detect) override { alwaysDetect_ = detect; }
    bool isDetectionRun() const override { return detectionRun_; }
    void setDetectionRun(bool run) override { detectionRun_ = run; }
    bool isMigrated() const override { return migrated_; }
    void setMigrated(bool migrated) override { migrated_ = migrated; }
    bool dontCacheProxyResult() const override { return dontCacheProxyResult_; }
    void setDontCacheProxyResult(bool dontCache) override { dontCacheProxyResult_ = dontCache; }
    bool shouldCacheInitRun() const override { return cacheInitRun_; }
    void setCacheInitRun(bool run) override { cacheInitRun_ = run; }
    bool isDetectionSuspect() const override { return detectionSuspect_; }
    void setDetectionSuspect(bool suspect) override { detectionSuspect_ = suspect; }

    // "ProxyEnabled=true:DirectEnabled=...:Proxy=...:Bypass=...:AutoConfigUrl=..."
    // with a text that is none as "null".
    std::string toString() const override;

    uint32_t getConnectionFlags() const;
    void setConnectionFlags(uint32_t flags);
    uint32_t getAutoDetectFlags() const;
    void setAutoDetectFlags(uint32_t flags);

    // All fields alike (texts byte for byte, none differing from empty).
    bool operator==(const Win32ProxySettings& other) const;

private:
    std::optional<std::string> proxy_;
    std::optional<std::string> bypass_;
    std::optional<std::string> autoConfigUrl_;
    bool directEnabled_ = false;
    bool proxyEnabled_ = false;
    bool autoDiscoveryEnabled_ = false;
    bool autoConfigEnabled_ = false;
    bool userSet_ = false;
    bool alwaysDetect_ = false;
    bool detectionRun_ = false;
    bool migrated_ = false;
    bool dontCacheProxyResult_ = false;
    bool cacheInitRun_ = false;
    bool detectionSuspect_ = false;
};

}  // namespace proxyconfig
