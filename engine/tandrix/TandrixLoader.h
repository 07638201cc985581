#pragma once
// The engine loader: the base loader's skeleton filled in with the
// engine's configuration files and settings, its two web servers and their
// handler chains, the loopback self-check and the delayed exit after a
// failed start.
//
// Configuration comes from three layers: the command line, system
// properties named "tandrix." (settable with -X) and the property files
// tandrix.properties and gateway.properties of the static directory. The
// static directory is the built-in set ("resource:/static") unless the
// system property "tandrix.static.url" names another; appending "/" and a
// file name to its text opens the file in either place.
//
// Long waits (the self-check's budget and interval, the pause before a
// failed start ends the process, how long the start waits for the strategy
// policy) are injectable through Timing.

#include "httpcache/HttpCacheLoader.h"
#include "httpcache/HttpCacheParameters.h"
#include "platform/URL.h"
#include "proxyconfig/Win32ProxySettings.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httpserver {
class AbstractHttpHandler;
}

namespace micp {
class MicpCommunicator;
}

namespace util {
class NameableTimer;
}

namespace platform {
class Resources;
}

namespace proxyconfig {
class SystemProxyConfigurator;
}

namespace tandrix {

namespace gateway {
class GatewayLeaseManager;
class GatewaySourceBuilder;
class UrnAssociationConnectListener;
}  // namespace gateway
namespace strategy {
class DownloadStrategyImpl;
class StrategySelectorBuilderImpl;
}
namespace supplemental {
class VrellMirrorBuilder;
}

class ConfigLoader;
class LazyConfigLoader;
class TandrixDiscovery;
class PopupUserNotifier;
class PropertiesTandrixProxyFilter;
class TandrixAppUi;
class TandrixContext;
class TandrixParameterContext;

class TandrixLoader : public httpcache::HttpCacheLoader {
public:
    using Properties = httpcache::HttpCacheParameters::Properties;

    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.tandrix.TandrixLoader";
    static constexpr const char* TIMER_ATTRIBUTE_KEY = "com.ravazivadazizod.tandrix.TandrixLoader_TIMER";
    static constexpr const char* STATIC_URL_PROPERTY = "tandrix.static.url";
    static constexpr const char* BUILT_IN_STATIC_URL = "resource:/static";
    static constexpr int32_t DEFAULT_MICP_MULTI_PORT = 3131;
    static constexpr int32_t DEFAULT_MICP_UNI_PORT = 3130;
    // Where the cache finds the product's user notifier
    // (durovoveziz::UserNotifier::ATTRIBUTE_KEY).
    static constexpr const char* USER_NOTIFIER_ATTRIBUTE_KEY = "com.ravazivadazizod.durovoveziz.UserNotifier";
    // The id of the built-in download strategy.
    static constexpr const char* DEFAULT_STRATEGY_ID = "default";
    static constexpr int32_t MAX_KEEP_ALIVE_ENTRIES = 1;

    struct Timing {
        int64_t checkBudgetMillis = 10000;
        int64_t checkIntervalMillis = 200;
        int64_t exitPauseMillis = 30000;
        // How long the start waits for the strategy policy before it goes on
        // with the default strategy (its fetch may take as long as the
        // network's time-outs).
        int64_t strategyWaitMillis = 2000;
        // The defaults, each replaced by its system property when that holds
        // a number of at least 1 (tests of the whole engine shorten them).
        static Timing fromSystemProperties();
    };
    static constexpr const char* CHECK_BUDGET_PROPERTY = "tandrix.checkBudgetMillis";
    static constexpr const char* CHECK_INTERVAL_PROPERTY = "tandrix.checkIntervalMillis";
    static constexpr const char* EXIT_PAUSE_PROPERTY = "tandrix.exitPauseMillis";
    static constexpr const char* STRATEGY_WAIT_PROPERTY = "tandrix.strategyWaitMillis";

    // The notifier used where no balloons can be shown: it only logs.
    class LoggingUserNotifier {
    public:
        void announceRate(double rate, const std::string& url);
    };

    // The waits of Timing::fromSystemProperties.
    TandrixLoader();
    explicit TandrixLoader(Timing timing);
    ~TandrixLoader() override;

    // The start sequence: one step per function, in this order. With block
    // the engine thread then stays parked for the life of the process.
    void start(const Arguments& arguments, bool block) override;
    // 1. The base start (command line, configuration, cache context, main
    // server). A main server that cannot claim its port or start ends the
    // process through exit ("Korvane is already running" when an engine
    // answers on the port).
    void startBase(const Arguments& arguments);
    // 2. The start words: each argument's first character skipped, the rest
    // compared ignoring case with "noicon", "app=", "appdesc=",
    // "nonativeloader".
    void takeStartWords(const Arguments& arguments);
    // 3. The desktop bridge and its test message, unless "noicon".
    void createDesktopBridge();
    // 5. The peer server on port + 1; the engine runs on without it when it
    // cannot start.
    void startPeerServer();
    // 6. The self-check of the proxy interface; exit when it does not answer.
    void checkProxyInterface();
    // 9. Gateway leases, when gateway advertisement bases are configured
    // (-a, "gateway.advert." keys): one lease manager over the cache's
    // resources, each base registered once.
    void startGatewayLeases();
    // 10. "Started " + the version.
    void announceStarted();
    // 11. Parks the calling thread on the base loader's class monitor.
    void park();

    // What the start words set.
    bool isNoIcon() const { return noIcon_; }
    bool isUseNativeLoader() const { return useNativeLoader_; }
    const std::string& getStartAppName() const { return startAppName_; }
    const std::string& getAppDesc() const { return appDesc_; }
    std::shared_ptr<TandrixAppUi> getAppUi() const { return appUi_; }
    std::shared_ptr<httpserver::HttpServer> getN2rServer() const { return n2rServer_; }
    std::shared_ptr<gateway::GatewayLeaseManager> getLeaseManager() const { return leaseManager_; }

    // The base parsing, then the gateway list and the settings.
    void parseCommandLine(const Arguments& arguments) override;

    std::shared_ptr<Context> createContext() override;
    void startContext(const std::shared_ptr<Context>& context) override;
    // The URI patterns of the strategies in the request filter's handle
    // white list, in order (none while the context has no strategy
    // selector builder).
    void addStrategyWhiteList(const std::shared_ptr<Context>& context);
    // The same on a thread of its own ("Strategy white list"), which fetches
    // the strategy policy; waits for it at most waitMillis. True when the
    // patterns were in by then; else they join when the policy comes.
    bool addStrategyWhiteListWithin(const std::shared_ptr<Context>& context, int64_t waitMillis);
    std::shared_ptr<httpserver::HttpServer> createHttpServer(const std::shared_ptr<Context>& context) override;
    void addRootHandlers(httpserver::HttpContext& root, httpcache::HttpCacheParameters& params,
                         const std::shared_ptr<Context>& context) override;
    void addProxyHandler(httpserver::HttpContext& root, const std::shared_ptr<Context>& context,
                         httpcache::HttpCacheParameters& params) override;
    // The browser-facing proxy handler, last in the root context (none
    // while there is no such handler).
    virtual std::shared_ptr<httpserver::AbstractHttpHandler> createProxyHandler(
        const std::shared_ptr<Context>& context, httpcache::HttpCacheParameters& params);
    // The request rules of the static directory's proxy.properties into the
    // filter; failures are logged and leave the filter with what it took.
    void loadRequestRules(PropertiesTandrixProxyFilter& filter);
    // The peer server: all interfaces, port + 1, context "uri-res". Not started.
    std::shared_ptr<httpserver::HttpServer> createN2rServer(const std::shared_ptr<Context>& context);
    std::string getTypeName() const override { return "com.ravazivadazizod.tandrix.TandrixLoader"; }

    // Whether a server answers the local auto-configuration URL with 200.
    bool checkRunning(bool stopAtFirstFailure);
    // "Exiting in 30 seconds", the pause, "Exiting", status 1.
    [[noreturn]] void exit();

    int32_t getInternalPort();
    int32_t getExternalPort();
    int64_t getAge() const;
    std::vector<boost::asio::ip::address> getMyIpAddresses() const;
    void addMyIpAddress(const boost::asio::ip::address& address);
    std::string getDirectAutoConfigUrlString();
    std::optional<platform::URL> getDirectAutoConfigUrl();

    // ---- the system proxy settings (TandrixLoaderProxySettings.cpp) ----
    //
    // While the engine runs, the system's proxy settings name its own
    // auto-configuration script; at exit (and on uninstall) the user's
    // settings come back. A configuration the user already has (a script
    // URL, or a manual proxy, which is copied into "http.proxyHost" and
    // "http.proxyPort") is left alone.

    using ConfiguratorPtr = std::shared_ptr<proxyconfig::SystemProxyConfigurator>;
    using ConfiguratorFactory = std::function<ConfiguratorPtr()>;

    // Rolls the settings back at exit with the configurator that installed
    // them. It keeps the URL to clear rather than the loader, which it must
    // not outlive.
    class ProxyRollbackHook {
    public:
        static constexpr const char* NAME = "TandrixShutdownHook";
        ProxyRollbackHook(ConfiguratorPtr configurator, std::string autoConfigUrl)
            : configurator_(std::move(configurator)), autoConfigUrl_(std::move(autoConfigUrl)) {}
        void run();

    private:
        ConfiguratorPtr configurator_;
        std::string autoConfigUrl_;
    };

    // A new configurator; none off Windows unless the native library is
    // listed for the platform, and none when it cannot be made (logged).
    static ConfiguratorPtr getConfigurator();
    // The same choice over the library list of the given resources, never
    // through the replacement factory.
    static ConfiguratorPtr getConfigurator(const platform::Resources& resources);
    // Replaces how getConfigurator makes a configurator (tests); empty
    // restores the native one. Returns the old factory.
    static ConfiguratorFactory setConfiguratorFactory(ConfiguratorFactory factory);
    // "http://" + the local host name + ":" + the HTTP port + "/proxy.pac",
    // built once.
    std::string getAutoConfigUrlString();
    // The settings the engine installs: its script, direct connections,
    // auto-detect flag DONT_CACHE_PROXY_RESULT.
    proxyconfig::Win32ProxySettings getDesiredSettings();
    // Called once by the start sequence; registers the hook
    // "TandrixShutdownHook" when there is something to roll back.
    void configureSystemProxySettings();
    // Rolls back, then clears this engine's script URL from the current
    // settings, and the one the Override key held before the roll-back.
    void rollbackProxySettings(const ConfiguratorPtr& configurator);
    // The roll-back of the hook and of the uninstall path: urls are the
    // script URLs to clear when they are still current.
    static void rollbackProxySettings(const ConfiguratorPtr& configurator, std::vector<std::string> urls);
    // A manual proxy text as the HTTP client's proxy: the "http=" entry of a
    // list, else its first entry; host and port split at the last ":". The
    // host is none for an empty host; the port only when it is a number
    // from 1 to 65535.
    struct ManualProxy {
        std::optional<std::string> host;
        std::optional<std::string> port;
    };
    static ManualProxy parseManualProxy(const std::string& proxy);

    // Configuration.
    std::optional<platform::URL> getStaticUrl();
    const std::optional<platform::URL>& getStaticUrlBase() const { return staticUrlBase_; }
    void loadTandrixProperties();
    void loadGateways();
    static std::vector<std::string> getPropertyList(const Properties& table, const std::string& prefix,
                                                    const std::string& suffix);
    static int64_t getLongPropWithPrecedence(const std::string& key, const std::vector<Properties>& tables,
                                             int64_t defaultValue);
    // Reads a property file at a URL.
    static Properties loadProperties(const platform::URL& url);

    const std::string& getSupplementalMirrorConfigurationUri() const { return supplementalMirrorConfigurationUri_; }
    const std::string& getGatewayConfigurationUri() const { return gatewayConfigurationUri_; }
    const std::string& getStrategyBuilderConfigurationUri() const { return strategyBuilderConfigurationUri_; }
    int32_t getMicpMultiPort() const { return micpMultiPort_; }
    int32_t getMicpUniPort() const { return micpUniPort_; }

    // Made by createContext: the loader timer "TandrixLoaderTimer" and the
    // user notifier (balloons through the tray program).
    std::shared_ptr<::util::NameableTimer> getLoaderTimer() const { return loaderTimer_; }
    std::shared_ptr<PopupUserNotifier> getUserNotifier() const { return userNotifier_; }
    // The notifier the settings ask for ("tandrix.popups.pacingSeconds",
    // "tandrix.popups.urlIgnorePattern").
    static std::shared_ptr<PopupUserNotifier> createUserNotifier();

    // The policy documents' loaders, made by createContext: the lazy ones of
    // the gateway and mirror policies and the strategy policy's.
    std::shared_ptr<LazyConfigLoader> getGatewayPolicyLoader() const { return gatewayPolicyLoader_; }
    std::shared_ptr<LazyConfigLoader> getMirrorPolicyLoader() const { return mirrorPolicyLoader_; }
    std::shared_ptr<ConfigLoader> getStrategyPolicyLoader() const { return strategyPolicyLoader_; }
    std::shared_ptr<TandrixContext> getTandrixContext() const { return tandrixContext_; }
    // The request policy's lookups, made by createContext: the mirror and
    // gateway builders over those loaders and the strategy selector builder
    // over the strategy policy's.
    std::shared_ptr<supplemental::VrellMirrorBuilder> getSupplemental() const { return supplemental_; }
    std::shared_ptr<gateway::GatewaySourceBuilder> getGateways() const { return gateways_; }
    std::shared_ptr<strategy::StrategySelectorBuilderImpl> getStrategyBuilder() const { return strategyBuilder_; }

    // The built-in strategy "default": throttles from the parameter
    // context, the default source factory over the mirror and gateway
    // builders with the given connection count, the standard verifiers.
    std::shared_ptr<strategy::DownloadStrategyImpl> createDefaultStrategy(
        const std::shared_ptr<TandrixParameterContext>& parameters, int32_t connections) const;

    // Local-network discovery when "tandrix.enableMicp" allows it: a
    // communicator on the configured ports answering for the context; none
    // when disabled or when it could not start ("error initializing MICP
    // system").
    std::shared_ptr<micp::MicpCommunicator> startDiscovery(const std::shared_ptr<Context>& context);
    // The communicator discovery runs on, not started: a new event bus and
    // the configured ports.
    virtual std::shared_ptr<micp::MicpCommunicator> createMicpCommunicator();
    std::shared_ptr<micp::MicpCommunicator> getMicpCommunicator() const;

private:
    // Takes the loader's objects out of the context it made (the loader
    // itself, the strategy builder, the source manager, the association
    // listener, closed); the destructor's.
    void releaseContext();
    static void addStrategyWhiteListTo(const std::shared_ptr<Context>& context,
                                       const std::shared_ptr<strategy::StrategySelectorBuilderImpl>& builder);
    std::string staticLocation() const;
    void registerProxyRollbackHook(const ConfiguratorPtr& configurator);

    Timing timing_;
    mutable std::mutex mutex_;
    std::vector<boost::asio::ip::address> myIpAddresses_;
    int64_t birthDay_;
    std::optional<platform::URL> staticUrlBase_;
    std::optional<std::string> directAutoConfigUrlString_;
    std::optional<std::string> autoConfigUrlString_;
    std::optional<platform::URL> directAutoConfigUrl_;
    std::string supplementalMirrorConfigurationUri_;
    std::string gatewayConfigurationUri_;
    std::string strategyBuilderConfigurationUri_;
    int32_t micpMultiPort_ = DEFAULT_MICP_MULTI_PORT;
    int32_t micpUniPort_ = DEFAULT_MICP_UNI_PORT;
    std::shared_ptr<::util::NameableTimer> loaderTimer_;
    std::shared_ptr<PopupUserNotifier> userNotifier_;
    std::shared_ptr<TandrixContext> tandrixContext_;
    std::shared_ptr<LazyConfigLoader> gatewayPolicyLoader_;
    std::shared_ptr<LazyConfigLoader> mirrorPolicyLoader_;
    std::shared_ptr<ConfigLoader> strategyPolicyLoader_;
    std::shared_ptr<supplemental::VrellMirrorBuilder> supplemental_;
    std::shared_ptr<gateway::GatewaySourceBuilder> gateways_;
    std::shared_ptr<strategy::StrategySelectorBuilderImpl> strategyBuilder_;
    bool noIcon_ = false;
    bool useNativeLoader_ = true;
    std::string startAppName_ = "Tandrix";
    std::string appDesc_ = "Tandrix";
    std::shared_ptr<TandrixAppUi> appUi_;
    std::shared_ptr<httpserver::HttpServer> n2rServer_;
    std::shared_ptr<gateway::GatewayLeaseManager> leaseManager_;
    std::shared_ptr<TandrixDiscovery> discovery_;
    std::shared_ptr<micp::MicpCommunicator> mc_;
};

}  // namespace tandrix
