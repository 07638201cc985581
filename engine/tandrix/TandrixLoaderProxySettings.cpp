// The loader's part in the system proxy settings: which configurator, what
// the engine installs, when it leaves the user's settings alone, and the
// roll-back at exit and on uninstall.
#include "tandrix/TandrixLoader.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Resources.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "proxyconfig/SystemProxyConfigurator.h"
#include "proxyconfig/Win32SystemProxyConfigurator.h"
#include "tandrix/TandrixSettings.h"
#include "util/NativeDeployer.h"
#include "util/OperatingSystem.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixLoader");
    return l;
}

// The mutex is allocated once and never freed, so it stays usable while other statics are being
// destroyed at exit.
std::mutex& factoryLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// Read or replace the factory only with factoryLock() held. An empty function means that none was
// set, and getConfigurator() then builds the configurator itself.
TandrixLoader::ConfiguratorFactory& factory() {
    static auto* f = new TandrixLoader::ConfiguratorFactory();
    return *f;
}

// The lambda takes unsigned char because std::tolower has undefined behaviour for negative values,
// which bytes above 127 could become as plain char.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Strips spaces and every character below them, tabs and line ends included. For blank text b
// meets e, which gives an empty string.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

bool validPort(const std::string& text) {
    // Five characters at most keep std::stoi from overflowing, so "99999" converts and is then
    // refused by the range check. Leading zeros pass, and callers keep the text as written.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// ---- the configurator ----

TandrixLoader::ConfiguratorFactory TandrixLoader::setConfiguratorFactory(ConfiguratorFactory replacement) {
    // The previous factory is returned so that a caller can put it back later; passing an empty
    // function brings back the built-in choice.
    std::lock_guard<std::mutex> lock(factoryLock());
    ConfiguratorFactory old = std::move(factory());
    factory() = std::move(replacement);
    return old;
}

TandrixLoader::ConfiguratorPtr TandrixLoader::getConfigurator() {
    ConfiguratorFactory make;
    {
        // Only the copy is made under the lock. The factory itself runs unlocked, so it may call
        // setConfiguratorFactory without a deadlock.
        std::lock_guard<std::mutex> lock(factoryLock());
        make = factory();
    }
    if (!make) return getConfigurator(platform::Resources::getEngineResources());
    try {
        return make();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Class '" << proxyconfig::Win32SystemProxyConfigurator::CLASS_NAME
                                         << "' failure: skipping. " << platform::describe(e));
    }
    return nullptr;
}

TandrixLoader::ConfiguratorPtr TandrixLoader::getConfigurator(const platform::Resources& resources) {
    const std::string name = proxyconfig::Win32SystemProxyConfigurator::CLASS_NAME;
    try {
        // On Windows the library list is not consulted at all. Elsewhere a list that can't be read
        // counts the same as one without the library, and the result is null.
        if (!::util::OperatingSystem::isWindows()) {
            // Elsewhere a configurator exists where the platform has its
            // library (Linux: the desktop's GSettings).
            bool listed = false;
            try {
                listed = ::util::NativeDeployer::findLibraries(resources)
                             .count(proxyconfig::Win32SystemProxyConfigurator::LIBRARY_NAME) > 0;
            } catch (const platform::IOException& e) {
                LOG4CXX_DEBUG(logger(), "No native library list: " << platform::describe(e));
            }
            if (!listed) {
                LOG4CXX_DEBUG(logger(), "Not windows, no proxy configurator exists");
                return nullptr;
            }
        }
        // A constructor that throws ends in the same null result as an unsupported platform, so
        // callers need just one check for having no configurator.
        return std::make_shared<proxyconfig::Win32SystemProxyConfigurator>();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Class '" << name << "' failure: skipping. " << platform::describe(e));
    }
    return nullptr;
}

// ---- what the engine installs ----

std::string TandrixLoader::getAutoConfigUrlString() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!autoConfigUrlString_)
        autoConfigUrlString_ = "http://" + TandrixSettings::getLocalHostName() + ":" +
                               std::to_string(getParams().getHttpPort()) + "/proxy.pac";
    return *autoConfigUrlString_;
}

proxyconfig::Win32ProxySettings TandrixLoader::getDesiredSettings() {
    proxyconfig::Win32ProxySettings settings;
    settings.setAutoConfigEnabled(true);
    settings.setDirectEnabled(true);
    // Proxy and bypass are set to empty text rather than left unset, next to the auto-config URL
    // that carries the engine's script.
    settings.setProxy(std::string());
    settings.setDontCacheProxyResult(true);
    settings.setBypass(std::string());
    settings.setAutoConfigUrl(getAutoConfigUrlString());
    return settings;
}

TandrixLoader::ManualProxy TandrixLoader::parseManualProxy(const std::string& proxy) {
    // "h:8080", or a list such as "http=h:8080;https=h:8443".
    std::vector<std::string> entries;
    size_t start = 0;
    // With "http=h:8080;https=h:8443" the first pass stops at the separator at 11 and start
    // becomes 12; the second ends at the size, 24, and start becomes 25, which ends the loop.
    // Repeated separators give empty entries, which are dropped.
    while (start <= proxy.size()) {
        size_t end = proxy.find_first_of("; \t", start);
        if (end == std::string::npos) end = proxy.size();
        std::string entry = trim(proxy.substr(start, end - start));
        if (!entry.empty()) entries.push_back(entry);
        start = end + 1;
    }
    ManualProxy result;
    if (entries.empty()) return result;
    std::string chosen;
    bool found = false;
    // An http entry wins wherever it stands: "https=a:1;http=b:2" yields "b:2".
    for (const auto& entry : entries) {
        size_t equals = entry.find('=');
        if (equals != std::string::npos && equalsIgnoreCase(trim(entry.substr(0, equals)), "http")) {
            chosen = trim(entry.substr(equals + 1));
            found = true;
            break;
        }
    }
    // Without an http entry the first one is used, minus any scheme prefix, so "socks=h:1080"
    // becomes "h:1080".
    if (!found) {
        chosen = entries.front();
        size_t equals = chosen.find('=');
        if (equals != std::string::npos) chosen = trim(chosen.substr(equals + 1));
    }
    // The last colon separates the port unless a closing bracket follows it. In "[::1]:8080" the
    // last colon comes after the bracket, giving host "[::1]" and port 8080; in "[::1]" it lies
    // inside, so there is no port.
    size_t colon = chosen.rfind(':');
    // An IPv6 address in brackets keeps its colons.
    if (colon != std::string::npos && chosen.find(']', colon) != std::string::npos) colon = std::string::npos;
    std::string host = colon == std::string::npos ? chosen : chosen.substr(0, colon);
    // Text such as ":8080" has no host, so the result stays empty and the port is dropped with it.
    if (host.empty()) return result;
    result.host = host;
    if (colon != std::string::npos) {
        std::string port = chosen.substr(colon + 1);
        // An unusable port doesn't discard the host: "h:99999" gives host h and no port.
        if (validPort(port)) result.port = port;
    }
    return result;
}

// ---- install ----

void TandrixLoader::registerProxyRollbackHook(const ConfiguratorPtr& configurator) {
    // The hook takes the URL as text now and later calls the static roll-back, so it doesn't use
    // the loader when it runs.
    auto hook = std::make_shared<ProxyRollbackHook>(configurator, getAutoConfigUrlString());
    platform::Runtime::addShutdownHook(ProxyRollbackHook::NAME, [hook] { hook->run(); });
}

// The checks run in a fixed order and the first that applies decides: settings left by an earlier
// run, another auto-config URL, a fixed proxy, the opt-out property, and last the installation. A
// roll-back hook is registered only where the installed settings belong to the engine.
void TandrixLoader::configureSystemProxySettings() {
    ConfiguratorPtr c = getConfigurator();
    if (!c) {
        LOG4CXX_DEBUG(logger(), "No proxy configurator, cannot set proxy settings");
        return;
    }
    proxyconfig::Win32ProxySettings current = c->getProxySettings();

    // Both the flag and a non-empty URL are needed. A URL that is present but switched off falls
    // through to the later checks.
    if (current.isAutoConfigEnabled() && hasText(current.getAutoConfigUrl())) {
        // An earlier run that ended without its hook (killed) left its own
        // settings installed, with the user's in Backup: take them over
        // rather than back them up, so that this exit restores the user's.
        std::optional<proxyconfig::Win32ProxySettings> earlier;
        if (c->isOverrideSet()) {
            try {
                earlier = c->getOverrideSettings();
            } catch (const platform::IllegalStateException& e) {
                LOG4CXX_DEBUG(logger(), "Unreadable override settings: " << e.getMessage());
            }
        }
        // All three conditions must hold to claim the settings. If the user picked another URL
        // after the earlier run, it differs from the Override copy and is left alone; without a
        // Backup there would be nothing of the user's to restore.
        if (earlier && earlier->getAutoConfigUrl() == current.getAutoConfigUrl() && c->isBackupSet()) {
            if (*current.getAutoConfigUrl() != getAutoConfigUrlString()) {
                // That run served its script elsewhere (another port): point
                // the settings here, keeping the user's Backup.
                auto desired = getDesiredSettings();
                // Both copies are written, because the next start recognises the engine's settings
                // by comparing the current URL with the Override one.
                c->setProxySettings(desired);
                c->setOverrideSettings(desired);
            }
            LOG4CXX_INFO(logger(), "Detected the proxy settings of an earlier run; they will be rolled back at exit");
            registerProxyRollbackHook(c);
            return;
        }
        LOG4CXX_INFO(logger(),
                     "Detected pre-existing proxy auto config URL; will not override current proxy settings");
        return;
    }

    if (current.isProxyEnabled() && hasText(current.getProxy())) {
        LOG4CXX_INFO(logger(), "Detected pre-existing direct proxy configuration; will not override current proxy "
                               "settings, but will copy them into the HTTP client settings");
        // The system settings stay untouched here, so no hook is needed. A proxy of "h:8080" sets
        // http.proxyHost to h and http.proxyPort to 8080 for this process; without a valid port,
        // the port property keeps what it had.
        ManualProxy manual = parseManualProxy(*current.getProxy());
        if (!manual.host) {
            LOG4CXX_INFO(logger(), "Empty proxy host string -- couldn't set value");
            return;
        }
        platform::SystemProperties::setProperty("http.proxyHost", *manual.host);
        if (manual.port) platform::SystemProperties::setProperty("http.proxyPort", *manual.port);
        return;
    }

    // The opt-out is tested after the earlier-run branch, so settings left over from such a run
    // are still taken over and rolled back when it is set.
    auto noProxyConfig = platform::SystemProperties::getProperty("tandrix.noProxyConfig");
    if (noProxyConfig && equalsIgnoreCase(*noProxyConfig, "true")) {
        LOG4CXX_INFO(logger(), "tandrix.noProxyConfig=true -- Not configuring system proxy settings");
        return;
    }

    LOG4CXX_DEBUG(logger(), "Getting desired proxy settings");
    proxyconfig::Win32ProxySettings desired = getDesiredSettings();
    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "Overriding system proxy settings");
    c->overrideProxySettings(desired);
    // The settings are the engine's from here on: the hook goes in before
    // anything else can fail, or a failed read would leave them installed
    // past the exit.
    registerProxyRollbackHook(c);
    proxyconfig::Win32ProxySettings after = c->getProxySettings();
    if (logger()->isDebugEnabled())
        LOG4CXX_DEBUG(logger(), "After overriding system proxy settings, system settings are " << after.toString());
}

// ---- roll back ----

void TandrixLoader::ProxyRollbackHook::run() { TandrixLoader::rollbackProxySettings(configurator_, {autoConfigUrl_}); }

// Finds the URL that counts as this loader's own, then leaves the work to the static overload that
// the exit hook also uses.
void TandrixLoader::rollbackProxySettings(const ConfiguratorPtr& configurator) {
    std::string own;
    try {
        own = getAutoConfigUrlString();
    } catch (const platform::IllegalStateException&) {
        // A loader that was never started (the uninstall path) has no
        // port of its own: the default port's URL stands in.
        own = "http://" + TandrixSettings::getLocalHostName() + ":" +
              std::to_string(httpcache::HttpCacheParameters::DEFAULT_HTTP_PORT) + "/proxy.pac";
    }
    rollbackProxySettings(configurator, {own});
}

// Works in three steps: collect the engine's URLs, restore the backup, then look at what is
// installed and remove an engine URL that is still there. The last step matters when the restore
// failed or brought back such a URL, since browsers would otherwise keep asking for a script from
// an engine that has stopped.
void TandrixLoader::rollbackProxySettings(const ConfiguratorPtr& configurator, std::vector<std::string> urls) {
    if (!configurator) {
        LOG4CXX_DEBUG(logger(), "No configurator, cannot rollback proxy settings");
        return;
    }
    // The URL the engine installed, read before the roll-back deletes the
    // Override key: an engine on another port (or none started, on
    // uninstall) knows it only from there.
    try {
        // A failed read is only logged, because the URLs passed in are enough to go on with. The
        // search keeps a URL from being listed twice when Override names the same one.
        if (configurator->isOverrideSet()) {
            auto url = configurator->getOverrideSettings().getAutoConfigUrl();
            if (hasText(url) && std::find(urls.begin(), urls.end(), *url) == urls.end()) urls.push_back(*url);
        }
    } catch (const platform::Throwable& e) {
        LOG4CXX_DEBUG(logger(), "No override settings to read: " << platform::describe(e));
    }
    // Exceptions and errors from the restore are logged and not passed on, so that the check of
    // the installed URL below still runs.
    try {
        LOG4CXX_DEBUG(logger(), "Rolling back system proxy settings");
        configurator->rollbackProxySettings();
        if (logger()->isDebugEnabled())
            LOG4CXX_DEBUG(logger(), "After rolling back system proxy settings, system settings are "
                                        << configurator->getProxySettings().toString());
    } catch (const platform::Exception& e) {
        LOG4CXX_ERROR(logger(), "Caught exception rolling back system proxy settings:" << platform::describe(e));
    } catch (const platform::Error& e) {
        LOG4CXX_ERROR(logger(), "Caught error rolling back system proxy settings:" << platform::describe(e));
    }
    proxyconfig::Win32ProxySettings current = configurator->getProxySettings();
    const auto& url = current.getAutoConfigUrl();
    if (url && std::find(urls.begin(), urls.end(), *url) != urls.end()) {
        LOG4CXX_DEBUG(logger(), "Clearing auto-config URL");
        // Only the URL and its flag change; the other values just read are written back as they
        // were, which keeps the user's restored proxy and bypass.
        current.setAutoConfigUrl(std::string());
        current.setAutoConfigEnabled(false);
        configurator->setProxySettings(current);
    }
}

}  // namespace tandrix
