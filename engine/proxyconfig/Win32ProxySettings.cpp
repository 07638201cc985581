/*
 * Turns the settings record into text and into the two bit masks of the native form, and back.
 * Each flag lives in its own bool; the masks are computed on demand, so single setters and mask
 * setters cannot drift apart. Equality compares through the same masks.
 */
#include "proxyconfig/Win32ProxySettings.h"

namespace proxyconfig {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

std::string text(const std::optional<std::string>& value) { return value ? *value : "null"; }

}  // namespace

// The auto-detect flags are not part of this text, so two records can print alike and still
// compare unequal.
std::string Win32ProxySettings::toString() const {
    return std::string("ProxyEnabled=") + flag(proxyEnabled_) + ":DirectEnabled=" + flag(directEnabled_) +
           ":AutoConfigEnabled=" + flag(autoConfigEnabled_) + ":AutoDiscoveryEnabled=" + flag(autoDiscoveryEnabled_) +
           ":Proxy=" + text(proxy_) + ":Bypass=" + text(bypass_) + ":AutoConfigUrl=" + text(autoConfigUrl_);
}

bool Win32ProxySettings::operator==(const Win32ProxySettings& other) const {
    // Comparing optionals keeps none and an empty text distinct. The masks cover all eleven flags;
    // a new flag must be added to its mask to count here.
    return proxy_ == other.proxy_ && bypass_ == other.bypass_ && autoConfigUrl_ == other.autoConfigUrl_ &&
           getConnectionFlags() == other.getConnectionFlags() && getAutoDetectFlags() == other.getAutoDetectFlags();
}

// Direct together with the script URL gives 0x1 | 0x4 = 0x5.
uint32_t Win32ProxySettings::getConnectionFlags() const {
    return (directEnabled_ ? PROXY_TYPE_DIRECT : 0) | (proxyEnabled_ ? PROXY_TYPE_PROXY : 0) |
           (autoConfigEnabled_ ? PROXY_TYPE_AUTO_PROXY_URL : 0) | (autoDiscoveryEnabled_ ? PROXY_TYPE_AUTO_DETECT : 0);
}

// Overwrites all four flags, so a bit that is absent clears its flag: 0x5 leaves the manual proxy
// and auto-detection off.
void Win32ProxySettings::setConnectionFlags(uint32_t flags) {
    directEnabled_ = (flags & PROXY_TYPE_DIRECT) != 0;
    proxyEnabled_ = (flags & PROXY_TYPE_PROXY) != 0;
    autoConfigEnabled_ = (flags & PROXY_TYPE_AUTO_PROXY_URL) != 0;
    autoDiscoveryEnabled_ = (flags & PROXY_TYPE_AUTO_DETECT) != 0;
}

uint32_t Win32ProxySettings::getAutoDetectFlags() const {
    return (userSet_ ? AUTO_PROXY_FLAG_USER_SET : 0) | (alwaysDetect_ ? AUTO_PROXY_FLAG_ALWAYS_DETECT : 0) |
           (detectionRun_ ? AUTO_PROXY_FLAG_DETECTION_RUN : 0) | (migrated_ ? AUTO_PROXY_FLAG_MIGRATED : 0) |
           (dontCacheProxyResult_ ? AUTO_PROXY_FLAG_DONT_CACHE_PROXY_RESULT : 0) |
           (cacheInitRun_ ? AUTO_PROXY_FLAG_CACHE_INIT_RUN : 0) |
           (detectionSuspect_ ? AUTO_PROXY_FLAG_DETECTION_SUSPECT : 0);
}

// Replaces all seven flags at once. Unknown bits are lost: 0x91 sets userSet_ and
// dontCacheProxyResult_, and getAutoDetectFlags then returns 0x11.
void Win32ProxySettings::setAutoDetectFlags(uint32_t flags) {
    userSet_ = (flags & AUTO_PROXY_FLAG_USER_SET) != 0;
    alwaysDetect_ = (flags & AUTO_PROXY_FLAG_ALWAYS_DETECT) != 0;
    detectionRun_ = (flags & AUTO_PROXY_FLAG_DETECTION_RUN) != 0;
    migrated_ = (flags & AUTO_PROXY_FLAG_MIGRATED) != 0;
    dontCacheProxyResult_ = (flags & AUTO_PROXY_FLAG_DONT_CACHE_PROXY_RESULT) != 0;
    cacheInitRun_ = (flags & AUTO_PROXY_FLAG_CACHE_INIT_RUN) != 0;
    detectionSuspect_ = (flags & AUTO_PROXY_FLAG_DETECTION_SUSPECT) != 0;
}

}  // namespace proxyconfig
