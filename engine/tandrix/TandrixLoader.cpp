/*
 * Brings the whole engine up in one process. Command line and property files fill the parameters
 * first, because createContext() then wires cache, policies, strategies and sources from them, and
 * startContext() opens the stores and fetches the policies. Two servers share that context: the
 * browser-facing one, with its protected and root handlers, and the peer server on the next port.
 * start() runs the sequence and lets the system use the proxy only after the proxy has answered a
 * probe. Most optional parts are logged and left out when they fail, whereas a proxy that does not
 * come up ends the process.
 */
#include "tandrix/TandrixLoader.h"

#include "httpcache/ProtectedAccessHandler.h"
#include "httpcache/ReverseCachingProxyHandler.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NcsaRequestLog.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/FileURLConnection.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Numbers.h"
#include "platform/Resources.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/LoggingBridgeImpl.h"
#include "durovoveziz/UserNotifier.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/StandardVerifierFactory.h"
#include "tandrix/TandrixApiHandler.h"
#include "tandrix/TandrixAppUi.h"
#include "tandrix/TandrixConfigHandler.h"
#include "tandrix/TandrixProxyHandler.h"
#include "tandrix/UriToResourceHandler.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/gateway/GatewayLeaseManager.h"
#include "tandrix/gateway/GatewaySourceBuilder.h"
#include "tandrix/gateway/ResourceManifestSet.h"
#include "tandrix/gateway/UrnAssociationConnectListener.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"
#include "tandrix/ExternalOnlyAccessHandler.h"
#include "tandrix/UriToResourceHandler.h"
#include "crypto/TwoFishDecryptionProviderFactory.h"
#include "httpcache/ForwardProxyHandler.h"
#include "livestreamer/LiveStreamHandler.h"
#include "tandrix/ServicesHandler.h"
#include "tandrix/TandrixConstants.h"
#include "tandrix/TandrixDotNetHandler.h"
#include "tandrix/TandrixProxyApiHandler.h"
#include "tandrix/LazyConfigLoader.h"
#include "durovoveziz/DispatchPool.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "tandrix/PopupUserNotifier.h"
#include "tandrix/ProxyPacHandler.h"
#include "tandrix/TandrixApiHandler.h"
#include "tandrix/TandrixConfigHandler.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixProxyHandler.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixSettings.h"
#include "tandrix/TandrixVersion.h"
#include "util/AsyncPersistentProps.h"
#include "util/NameableTimer.h"
#include "util/NetUtil.h"
#include "util/ThreadPool.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixLoader");
    return l;
}

// Wall-clock time, used for the birth time and the age; checkRunning() measures its waits on the
// steady clock instead.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Strips every byte up to and including the space, control characters too. Thanks to the cast,
// bytes above 127 count as text, so UTF-8 at either end survives.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

}  // namespace

void TandrixLoader::LoggingUserNotifier::announceRate(double rate, const std::string& url) {
    LOG4CXX_INFO(logger(), "announceRate(" << rate << "," << url << ")");
}

// Zero stands for "not set" here, so only a positive property replaces a field; 0, a negative
// number or an absent property leaves the built-in value of Timing in place.
TandrixLoader::Timing TandrixLoader::Timing::fromSystemProperties() {
    Timing timing;
    auto take = [](const char* name, int64_t& field) {
        const int64_t value = platform::SystemProperties::getLong(name, 0);
        if (value > 0) field = value;
    };
    take(CHECK_BUDGET_PROPERTY, timing.checkBudgetMillis);
    take(CHECK_INTERVAL_PROPERTY, timing.checkIntervalMillis);
    take(EXIT_PAUSE_PROPERTY, timing.exitPauseMillis);
    take(STRATEGY_WAIT_PROPERTY, timing.strategyWaitMillis);
    return timing;
}

TandrixLoader::TandrixLoader() : TandrixLoader(Timing::fromSystemProperties()) {}

TandrixLoader::TandrixLoader(Timing timing)
    : HttpCacheLoader(TandrixVersion::PACKAGE_NAME, TandrixVersion::PRODUCT_NAME, "tandrix"),
      timing_(timing),
      birthDay_(nowMillis()) {
    // The list starts with the machine's own addresses except loopback; addMyIpAddress() can add
    // to it later.
    for (const auto& a : ::util::NetUtil::getLocalInterfaceAddresses())
        if (!httpcache::ProtectedAccessHandler::isLoopback(a)) myIpAddresses_.push_back(a);
    // These three locations are defaults on one common base. loadTandrixProperties() may replace
    // each of them, and createContext() reads them after that.
    const std::string base = TandrixSettings::getPolicyServiceUrl();
    supplementalMirrorConfigurationUri_ = base + "/mirrorServices/domainPolicy.xml";
    gatewayConfigurationUri_ = base + "/gatewayServices/gatewayPolicy.xml";
    strategyBuilderConfigurationUri_ = base + "/strategyServices/acceleratorPolicy.xml";
    // Decided once for the life of the loader. Code that needs the static directory tests
    // staticUrlBase_ and does without its feature when it is empty.
    staticUrlBase_ = getStaticUrl();
}

// Without this call the context and the objects that hold it would keep each other alive after the
// loader is gone.
TandrixLoader::~TandrixLoader() { releaseContext(); }

// ---- configuration ----

std::optional<platform::URL> TandrixLoader::getStaticUrl() {
    // Three places are tried in order: the configured URL, the engine's built-in resources, then
    // "bin/static" under the working directory. A configured URL that does not parse is logged and
    // the search goes on, so a typing error does not stop the start.
    auto configured = platform::SystemProperties::getProperty(STATIC_URL_PROPERTY);
    if (configured && !trim(*configured).empty()) {
        try {
            return platform::URL(trim(*configured));
        } catch (const platform::MalformedURLException& e) {
            LOG4CXX_WARN(logger(), "Error loading static url " << platform::describe(e));
        }
    }
    if (platform::Resources::getEngineResources().containsDirectory("static")) return platform::URL(BUILT_IN_STATIC_URL);
    // With an error code the test answers false for a missing or unreadable path instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_directory("bin/static", ec)) {
        try {
            // The path is made absolute first, so the URL still points to the same directory if
            // the working directory changes later.
            return platform::URL(platform::FileURLConnection::toUrlText(std::filesystem::absolute("bin/static"), true));
        } catch (const platform::MalformedURLException& e) {
            LOG4CXX_WARN(logger(), "Error loading static url " << platform::describe(e));
        }
    }
    LOG4CXX_WARN(logger(), "Unable to access the built-in /static resources; set the system property "
                               << STATIC_URL_PROPERTY
                               << " to the URL of the static directory. Static resource serving is disabled.");
    return std::nullopt;
}

// Empty text when there is no static directory. Callers that append a file name to it check
// staticUrlBase_ beforehand, or they would ask for a bare "/proxy.pac".
std::string TandrixLoader::staticLocation() const { return staticUrlBase_ ? staticUrlBase_->toExternalForm() : ""; }

// Reads the whole document into memory before parsing it. An I/O failure is passed on, so each
// caller decides what is disabled and says so in its own log line.
TandrixLoader::Properties TandrixLoader::loadProperties(const platform::URL& url) {
    auto connection = url.openConnection();
    auto in = connection->getInputStream();
    std::string bytes;
    uint8_t buf[8192];
    int32_t n;
    // The stream is closed on the failing path as well, and the original exception goes on
    // unchanged.
    try {
        while ((n = in->read(buf, 0, sizeof buf)) > 0) bytes.append(reinterpret_cast<char*>(buf), n);
    } catch (...) {
        in->close();
        throw;
    }
    in->close();
    ::util::AsyncPersistentProps::Table table;
    ::util::AsyncPersistentProps::parse(bytes, table);
    return {table.begin(), table.end()};
}

// Numbering starts at 1 and the first gap ends the list: with gateway.head.1, gateway.head.2 and
// gateway.head.4 present, only the first two are returned.
std::vector<std::string> TandrixLoader::getPropertyList(const Properties& table, const std::string& prefix,
                                                        const std::string& suffix) {
    std::vector<std::string> values;
    for (int64_t n = 1;; ++n) {
        auto it = table.find(prefix + std::to_string(n) + suffix);
        if (it == table.end()) break;
        values.push_back(it->second);
    }
    return values;
}

// Tables are asked in the order given and the first usable number wins. A blank or unparseable
// value does not end the search: with "abc" in the first table and "5000" in the second, a warning
// is logged and 5000 is returned.
int64_t TandrixLoader::getLongPropWithPrecedence(const std::string& key, const std::vector<Properties>& tables,
                                                 int64_t defaultValue) {
    for (const auto& table : tables) {
        auto it = table.find(key);
        if (it == table.end()) continue;
        std::string value = trim(it->second);
        if (value.empty()) continue;
        if (auto parsed = platform::Numbers::parseLong(value)) return *parsed;
        LOG4CXX_WARN(logger(), "Non-parseable value '" << value << "' for property '" << key << "'");
    }
    return defaultValue;
}

void TandrixLoader::loadTandrixProperties() {
    auto system = platform::SystemProperties::getProperties();
    // The system properties stand first, so for the numeric settings they win over the file, which
    // is appended only once it has loaded.
    std::vector<Properties> tables{Properties(system.begin(), system.end())};
    if (staticUrlBase_) {
        try {
            Properties file = loadProperties(platform::URL(staticLocation() + "/tandrix.properties"));
            tables.push_back(file);
            // The policy locations are taken from the file alone; a system property of the same
            // name has no effect on them. A key that is present replaces the default even when its
            // value is empty.
            auto take = [&](const char* key, std::string& field) {
                auto it = file.find(key);
                if (it != file.end()) field = it->second;
            };
            take("tandrix.supplementalMirrorConfiguration", supplementalMirrorConfigurationUri_);
            take("tandrix.gatewayConfiguration", gatewayConfigurationUri_);
            take("tandrix.strategyConfiguration", strategyBuilderConfigurationUri_);
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger(), "Error loading tandrix properties in '" << staticLocation() << "': " << e.getMessage()
                                                                            << " -- configuration disabled.");
        }
    }
    getLongPropWithPrecedence("tandrix.kelvraFileSizeThreshold", tables, 0);
    getParams().setFileCacheMaxSize(getLongPropWithPrecedence(
        "tandrix.fileCacheMaxSize", tables, httpcache::HttpCacheParameters::DEFAULT_FILE_CACHE_MAX_SIZE));
    // Only the low 32 bits of the number are kept: 4294972297 would come out as 5001.
    micpMultiPort_ = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(getLongPropWithPrecedence("tandrix.micpMultiPort", tables, DEFAULT_MICP_MULTI_PORT))));
    micpUniPort_ = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(getLongPropWithPrecedence("tandrix.micpUniPort", tables, DEFAULT_MICP_UNI_PORT))));
}

// Head gateways are used by createContext() as download sources, advert gateways by
// startGatewayLeases() to make this engine known. Without a static directory both lists gain
// nothing here.
void TandrixLoader::loadGateways() {
    LOG4CXX_DEBUG(logger(), "Loading gateways");
    if (!staticUrlBase_) return;
    // The file is read completely before the first address is added, so a failed read adds no
    // gateway at all rather than some of them.
    try {
        Properties table = loadProperties(platform::URL(staticLocation() + "/gateway.properties"));
        for (const auto& url : getPropertyList(table, "gateway.head.", "")) getParams().addGatewayHeadBaseUrl(url);
        for (const auto& url : getPropertyList(table, "gateway.advert.", "")) {
            LOG4CXX_DEBUG(logger(), "Loaded advert gateway " << url);
            getParams().addGatewayAdvertBaseUrl(url);
        }
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Error loading gateway properties in '" << staticLocation() << "' relative to '"
                                                                        << getTypeName() << "': " << e.getMessage()
                                                                        << " -- gateways disabled.");
    }
}

// The base class parses first. The file cache limit set in loadTandrixProperties() therefore comes
// after anything the base parsing did with it.
void TandrixLoader::parseCommandLine(const Arguments& arguments) {
    HttpCacheLoader::parseCommandLine(arguments);
    loadGateways();
    loadTandrixProperties();
}

// ---- context ----

std::shared_ptr<PopupUserNotifier> TandrixLoader::createUserNotifier() {
    using platform::SystemProperties;
    // The default constant applies when the property is absent; 30 seconds applies when it is
    // present but gives no number. The value is widened before the multiplication, since 3000000
    // seconds in milliseconds no longer fit into 32 bits.
    int64_t pacing = PopupUserNotifier::DEFAULT_MIN_PACING_MILLISECONDS;
    if (SystemProperties::getProperty("tandrix.popups.pacingSeconds"))
        pacing = static_cast<int64_t>(SystemProperties::getInteger("tandrix.popups.pacingSeconds", 30)) * 1000;
    SystemProperties::getInteger("tandrix.popups.durationSeconds", 0);
    // The default pattern is in place before the configured one is tried. A pattern that does not
    // compile throws before the assignment, so the default stays.
    boost::regex ignore(PopupUserNotifier::getDefaultUrlIgnorePattern());
    auto configured = SystemProperties::getProperty("tandrix.popups.urlIgnorePattern");
    if (configured && !configured->empty()) {
        try {
            ignore = boost::regex(*configured);
        } catch (const boost::regex_error& e) {
            LOG4CXX_WARN(logger(), "Bad tandrix.popups.urlIgnorePattern '" << *configured << "': " << e.what()
                                                                           << " -- using the default");
        }
    }
    return std::make_shared<PopupUserNotifier>(pacing, ignore);
}

// The order matters: the strategy builder takes the gateways, the mirrors and the default
// strategy, so those are made first. What is stored in members here is used again by
// startContext(), startGatewayLeases() and releaseContext().
std::shared_ptr<TandrixLoader::Context> TandrixLoader::createContext() {
    auto& params = getParams();
    auto context = std::make_shared<TandrixContext>();
    // The parameters must hold a cache file by now, because it is dereferenced here.
    context->setBaseDir(*params.getCacheFile());
    auto bridge = std::make_shared<durovoveziz::LoggingBridgeImpl>();
    context->setLogger(bridge);
    bridge->setContext(context);
    context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
    configureContext(context);
    // One parameter object is shared by the context and by the default strategy's throttle and
    // source factories, so all of them see the same download parameters.
    auto parameters = std::make_shared<TandrixParameterContext>();
    context->setParameterContext(parameters);

    // The policy documents come through the cache connection of this
    // context: the mirror and gateway policies load in the background, the
    // strategy policy when the strategies are first built. A strategy
    // location that is not a URL fails the start here.
    mirrorPolicyLoader_ = LazyConfigLoader::create(supplementalMirrorConfigurationUri_, context);
    supplemental_ = std::make_shared<supplemental::VrellMirrorBuilder>(mirrorPolicyLoader_);
    const auto& heads = params.getGatewayHeadBaseUrls();
    gatewayPolicyLoader_ = LazyConfigLoader::create(gatewayConfigurationUri_, context);
    gateways_ = std::make_shared<gateway::GatewaySourceBuilder>(gatewayPolicyLoader_,
                                                                std::set<std::string>(heads.begin(), heads.end()));
    strategyPolicyLoader_ = ConfigLoader::create(platform::URL(strategyBuilderConfigurationUri_), context);
    // createDefaultStrategy() reads supplemental_ and gateways_ from this object, so both must be
    // assigned above this statement; otherwise the default strategy would be built with null
    // pointers.
    strategyBuilder_ = std::make_shared<strategy::StrategySelectorBuilderImpl>(
        strategyPolicyLoader_, createDefaultStrategy(parameters, context->getNumConnections()), gateways_,
        supplemental_, context);
    context->setStrategySelectorBuilder(strategyBuilder_);
    context->setSourceManager(std::make_shared<TandrixSourceManager>(context));

    // The white list methods compare a context with this member to tell whether strategyBuilder_
    // belongs to it.
    tandrixContext_ = context;
    // The loader outlives every use of the context it made; the attribute
    // does not own it (the destructor takes it out again).
    context->setAttribute(ATTRIBUTE_KEY, std::shared_ptr<TandrixLoader>(std::shared_ptr<void>(), this));
    // The gateway leases are scheduled on this same timer later in the start.
    loaderTimer_ = std::make_shared<::util::NameableTimer>("TandrixLoaderTimer");
    context->setAttribute(TIMER_ATTRIBUTE_KEY, loaderTimer_);
    // Its retries run on the loader timer set just above.
    context->setAttribute(gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY,
                          gateway::UrnAssociationConnectListener::create(context));
    userNotifier_ = createUserNotifier();
    context->setAttribute(durovoveziz::UserNotifier::ATTRIBUTE_KEY,
                          std::shared_ptr<durovoveziz::UserNotifier>(userNotifier_));
    {
        platform::Synchronized sync(context->getLock());
        context->setMaxKeepAliveEntries(MAX_KEEP_ALIVE_ENTRIES);
    }
    LOG4CXX_DEBUG(logger(), "maxKeepAliveEntries = " << context->getMaxKeepAliveEntries());
    return context;
}

// Call it only once supplemental_ and gateways_ are set. The strategy and its source factory share
// one throttle factory.
std::shared_ptr<strategy::DownloadStrategyImpl> TandrixLoader::createDefaultStrategy(
    const std::shared_ptr<TandrixParameterContext>& parameters, int32_t connections) const {
    auto strategy = std::make_shared<strategy::DownloadStrategyImpl>();
    strategy->setId(DEFAULT_STRATEGY_ID);
    auto throttles = std::make_shared<DefaultThrottleFactory>(parameters);
    strategy->setThrottleFactory(throttles);
    strategy->setSourceFactory(
        std::make_shared<DefaultTandrixSourceFactory>(throttles, supplemental_, gateways_, parameters, connections));
    strategy->setVerifierFactory(std::make_shared<StandardVerifierFactory>());
    return strategy;
}

// Does nothing when no context was made. A second call is harmless: the slots are already empty,
// and the cast of the empty attribute further down gives null.
void TandrixLoader::releaseContext() {
    auto context = tandrixContext_;
    if (!context) return;
    // The strategy builder and the policy loaders hold the context they
    // were made for; taking them out of it ends that cycle.
    context->setStrategySelectorBuilder(nullptr);
    context->setSourceManager(nullptr);
    context->setAttribute(ATTRIBUTE_KEY, std::any());
    // The status page handler holds the context too.
    context->setAttribute(TandrixConfigHandler::ATTRIBUTE_KEY, std::any());
    // Setting the attribute returns the value it replaces, which is how the listener is reached
    // for closing. The pointer form of any_cast gives null for an empty or differently typed value
    // instead of throwing.
    auto listener = context->setAttribute(gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY, std::any());
    if (auto* l = std::any_cast<std::shared_ptr<gateway::UrnAssociationConnectListener>>(&listener))
        if (*l) (*l)->close();
}

void TandrixLoader::startContext(const std::shared_ptr<Context>& context) {
    // The stores open here, after the ports and the cache directory were
    // claimed (the base start).
    if (context) context->init();
    durovoveziz::DispatchPool::getClientDispatch();
    ::util::ThreadPool::getDefault();
    // The results are ignored: the calls are there to set the fetches going. The documents come
    // through the context's cache, so init() has to stand before them.
    if (gatewayPolicyLoader_) gatewayPolicyLoader_->getConfig();
    if (mirrorPolicyLoader_) mirrorPolicyLoader_->getConfig();
    // The strategy policy is fetched now, but a policy host that does not
    // answer must not keep the proxy from coming up: after the wait the
    // start goes on with the default strategy.
    if (!addStrategyWhiteListWithin(context, timing_.strategyWaitMillis))
        LOG4CXX_INFO(logger(), "The strategy policy did not come within " << timing_.strategyWaitMillis
                                                                          << " ms; starting with the default strategy, "
                                                                             "its patterns join when it comes");
}

// True means the attempt is over, even if it failed and was only logged; false means the time ran
// out. After false the thread carries on and still adds its patterns when the policy arrives. A
// null context has nothing to wait for and counts as done.
bool TandrixLoader::addStrategyWhiteListWithin(const std::shared_ptr<Context>& context, int64_t waitMillis) {
    // Picked here and handed to the thread as a copy, so the thread touches no member of the
    // loader.
    auto builder = context == tandrixContext_ ? strategyBuilder_ : nullptr;
    if (!context) return true;
    // Shared between this call and the thread because either may finish first. After a timeout
    // this frame is gone while the thread still locks the mutex and sets the flag, so locals would
    // dangle.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto thread = platform::Thread::create(
        [context, builder, done] {
            // An exception is caught before the flag is set, so a failed attempt wakes the waiting
            // caller at once instead of using up the whole wait.
            try {
                addStrategyWhiteListTo(context, builder);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger(), "Strategy white list not built: " << platform::describe(e));
            }
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        },
        "Strategy white list");
    thread->setDaemon(true);
    thread->start();
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a thread that finished before the wait began, as well as spurious
    // wake-ups. At the deadline its current value is the answer.
    return done->cv.wait_until(lock, platform::Deadline::after(waitMillis), [&] { return done->done; });
}

// The same work on the calling thread, with no limit on the wait. A context other than the
// loader's own has no builder here and is asked for its selector directly.
void TandrixLoader::addStrategyWhiteList(const std::shared_ptr<Context>& context) {
    addStrategyWhiteListTo(context, context == tandrixContext_ ? strategyBuilder_ : nullptr);
}

// Works on its arguments and the process-wide filter alone, which lets it run on a thread that the
// loader does not wait for.
void TandrixLoader::addStrategyWhiteListTo(const std::shared_ptr<Context>& context,
                                           const std::shared_ptr<strategy::StrategySelectorBuilderImpl>& builder) {
    if (!context) return;
    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "Adding strategy white list patterns");
    std::shared_ptr<durovoveziz::strategy::StrategySelector> selector;
    try {
        // The engine's builder may be at the document already for another
        // thread (a policy loader's fetch asks for the strategies too): the
        // white list waits for that document rather than take the stand-in.
        selector = builder ? builder->awaitStrategySelector() : context->getStrategySelector();
    } catch (const platform::IllegalStateException&) {
        // No strategy selector builder: the default strategy alone, no patterns.
        return;
    }
    if (!selector) return;
    // The same filter object is given to the proxy handlers in addProxyHandler(), so patterns that
    // arrive after the start reach them too.
    auto& filter = PropertiesTandrixProxyFilter::getInstance();
    for (const auto& pattern : selector->getUriMatchPatterns()) {
        // The patterns come from a remote document: one that does not
        // compile is left out, and the start goes on.
        try {
            filter.addHandleWhiteListUrl(pattern);
        } catch (const platform::ParseException& e) {
            LOG4CXX_WARN(logger(), "Strategy pattern left out of the white list: '" << pattern << "': " << e.getMessage());
        }
    }
}

// ---- servers ----

std::shared_ptr<httpserver::HttpServer> TandrixLoader::createHttpServer(const std::shared_ptr<Context>& context) {
    auto server = HttpCacheLoader::createHttpServer(context, true);
    // The handlers of this context stand in the order they are added. The access check comes first
    // so that it precedes everything it guards, and the not-found handler last so that it gets
    // only what the others left.
    auto prot = std::make_shared<httpserver::HttpContext>("protected");
    prot->addHandler(std::make_shared<httpcache::ProtectedAccessHandler>(true, TandrixSettings::getLocalHostName()));
    // Servers built without a cache (tests of the listeners) have no streams.
    if (context)
        prot->addHandler(std::make_shared<livestreamer::LiveStreamHandler>(
            "/content/stream", context, std::make_shared<crypto::TwoFishDecryptionProviderFactory>(),
            TandrixVersion::getVersionString(), TandrixConstants::productInstanceUuid()));
    prot->addHandler(std::make_shared<TandrixApiHandler>(getParams()));
    if (staticUrlBase_) {
        // The resource handler takes its files from this base, so the two belong together.
        prot->setResourceBase(staticLocation());
        prot->addHandler(std::make_shared<httpserver::ResourceHandler>());
    }
    prot->addHandler(std::make_shared<httpserver::NotFoundHandler>());
    server->addContext(prot);
    return server;
}

void TandrixLoader::addRootHandlers(httpserver::HttpContext& root, httpcache::HttpCacheParameters& params,
                                    const std::shared_ptr<Context>& context) {
    // The script handler is added in both modes and ahead of the others. checkRunning() asks for
    // this same path to find out whether the server is up.
    if (staticUrlBase_) {
        root.addHandler(std::make_shared<ProxyPacHandler>(params, staticLocation() + "/proxy.pac", context));
        root.setResourceBase(staticLocation());
    }
    // Reverse mode cannot work without rules. The dereference further down relies on error() not
    // returning when the configuration is missing.
    if (params.isReverse()) {
        if (!params.getConfig())
            error("A configuration file must be provided (using the -r option) if reverse mode is specified.",
                  getExeName(), params.getVersionString().value_or(""));
        // The cache's handlers need the cache: a server built without one
        // (tests of the listeners) has only the gate and the script.
        if (context)
            root.addHandler(std::make_shared<httpcache::ReverseCachingProxyHandler>(
                context, *params.getConfig(), params.getVersionString().value_or("")));
        // A reverse server stops here and gets none of the forward proxy's handlers or request
        // rules.
        return;
    }
    addProxyHandler(root, context, params);
}

void TandrixLoader::addProxyHandler(httpserver::HttpContext& root, const std::shared_ptr<Context>& context,
                                    httpcache::HttpCacheParameters& params) {
    auto& filter = PropertiesTandrixProxyFilter::getInstance();
    // The rules go into the filter before any handler that consults it is created.
    loadRequestRules(filter);
    // The handlers of the engine's own virtual hosts stand before the proxy
    // handler, in this order: the status page, the multi-source URL handler,
    // the proxy API, the services handler. The second and third open their
    // requests through the proxy handler.
    auto status = std::make_shared<TandrixConfigHandler>(context, params);
    root.addHandler(status);
    // Servers built without a cache (tests of the listeners) have nothing to
    // proxy through.
    if (!context) return;
    // Where the peer server finds it to report the bytes it serves.
    context->setAttribute(TandrixConfigHandler::ATTRIBUTE_KEY, status);
    // Created early but added last: the two handlers below need it to open their requests, yet it
    // must stand behind them in the chain, or it would take the requests meant for them.
    auto proxy = createProxyHandler(context, params);
    // Null when the handler made above is of some other type; the result is passed on as it is.
    auto forward = std::dynamic_pointer_cast<httpcache::ForwardProxyHandler>(proxy);
    if (auto engineContext = std::dynamic_pointer_cast<TandrixContext>(context)) {
        root.addHandler(std::make_shared<TandrixDotNetHandler>(engineContext, forward, filter));
        root.addHandler(std::make_shared<TandrixProxyApiHandler>(engineContext, params, forward, filter));
    }
    if (staticUrlBase_)
        root.addHandler(std::make_shared<ServicesHandler>(context, params, staticLocation() + "/crossdomain.xml"));
    if (proxy) root.addHandler(proxy);
}

// No failure caught here stops the start: each one is logged, and the servers are built without
// the rules of this file. A file that cannot be read and one that does not parse differ only in
// the message.
void TandrixLoader::loadRequestRules(PropertiesTandrixProxyFilter& filter) {
    if (!staticUrlBase_) {
        LOG4CXX_WARN(logger(), "Unable to load '/proxy.properties' relative to '/static' -- proxy disabled");
        return;
    }
    try {
        Properties table = loadProperties(platform::URL(staticLocation() + "/proxy.properties"));
        filter.load(PropertiesTandrixProxyFilter::Table(table.begin(), table.end()));
    } catch (const platform::ParseException& e) {
        LOG4CXX_WARN(logger(), "Error parsing filter properties in '" << staticLocation() << "' relative to '"
                                                                       << getTypeName() << "': " << e.getMessage()
                                                                       << " -- proxy disabled.");
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Error loading filter properties in '" << staticLocation() << "' relative to '"
                                                                       << getTypeName() << "': " << e.getMessage()
                                                                       << " -- proxy disabled.");
    }
}

std::shared_ptr<httpserver::AbstractHttpHandler> TandrixLoader::createProxyHandler(
    const std::shared_ptr<Context>& context, httpcache::HttpCacheParameters& params) {
    // The browser-facing proxy, the last handler of the root context.
    return std::make_shared<TandrixProxyHandler>(context, params, PropertiesTandrixProxyFilter::getInstance());
}

std::shared_ptr<httpserver::HttpServer> TandrixLoader::createN2rServer(const std::shared_ptr<Context>& cacheContext) {
    // The server is only assembled here; startPeerServer() starts it. It listens on all IPv4
    // interfaces at the proxy port plus one, so that other machines can reach it, and the access
    // handler is first in its chain.
    auto server = std::make_shared<httpserver::HttpServer>();
    server->addListener(boost::asio::ip::make_address("0.0.0.0"), getExternalPort());
    // Requests are logged only when debug output is on at the moment the server is built; changing
    // the level later does not add a log.
    if (logger()->isDebugEnabled()) server->setRequestLog(std::make_shared<httpserver::NcsaRequestLog>());
    auto context = std::make_shared<httpserver::HttpContext>("uri-res");
    context->addHandler(std::make_shared<ExternalOnlyAccessHandler>());
    // Servers built without a cache (tests) have nothing to serve.
    if (cacheContext)
        context->addHandler(std::make_shared<UriToResourceHandler>(cacheContext, UriToResourceHandler::LOCATION));
    context->addHandler(std::make_shared<httpserver::NotFoundHandler>());
    server->addContext(context);
    return server;
}

// ---- the start sequence ----

void TandrixLoader::start(const Arguments& arguments, bool block) {
    // The base start is told not to block, whatever the caller asked for; blocking is left to
    // park() at the very end, after the remaining steps have run.
    startBase(arguments);
    takeStartWords(arguments);
    createDesktopBridge();
    // The engine's own connections never take up the system proxy settings
    // by themselves (once they point at this engine that would loop back
    // into it): the URL layer goes direct unless "http.proxyHost" is set.
    startPeerServer();
    // This stands before the system settings are changed: a proxy that does not answer ends the
    // process here, and the system is never pointed at it.
    checkProxyInterface();
    configureSystemProxySettings();
    startDiscovery(getContext());
    // The leases advertise the peer server's address, so they begin after that server has been
    // started.
    startGatewayLeases();
    announceStarted();
    if (block) park();
}

// A failed start always ends the process. The work in the handler is to tell the user why: the
// engine is already running, another program has the port, or something else went wrong.
void TandrixLoader::startBase(const Arguments& arguments) {
    try {
        HttpCacheLoader::start(arguments, false);
    } catch (const httpcache::HttpCacheLoader::ServerStartException& e) {
        bool inUse = false;
        // Rethrowing the stored cause is the way to look at its type. A bind can fail for other
        // reasons too, such as a forbidden port, so the start of the message decides whether the
        // port is taken. Any other cause leaves inUse false.
        try {
            if (e.getCause()) std::rethrow_exception(e.getCause());
        } catch (const platform::BindException& bind) {
            inUse = bind.getMessage().rfind("Address already in use", 0) == 0;
        } catch (...) {
        }
        if (inUse) {
            // One probe is enough, since whatever holds the port is already up. An answer of 200
            // for the script is taken as the sign of a running engine.
            if (checkRunning(true)) {
                LOG4CXX_INFO(logger(), "Korvane is already running");
            } else {
                LOG4CXX_INFO(logger(), "Another application is running on port " << getInternalPort()
                                                                                 << ", please shut it down");
            }
        } else {
            LOG4CXX_ERROR(logger(), "Caught exception starting Korvane " << platform::describe(e.getCause()));
        }
        exit();
    }
}

// The first character of an argument is skipped whatever it is, so "-noicon" and "/noicon" mean
// the same. Only the beginning is compared, without regard to case, and the words passed in must
// be lower case. Unknown words are ignored.
void TandrixLoader::takeStartWords(const Arguments& arguments) {
    auto startsWithWord = [](const std::string& rest, const std::string& word) {
        if (rest.size() < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(rest[i])) != word[i]) return false;
        return true;
    };
    for (const auto& argument : arguments) {
        // An empty argument or a lone dash carries no word; this also keeps substr(1) within
        // range.
        if (argument.size() < 2) continue;
        const std::string rest = argument.substr(1);
        if (startsWithWord(rest, "noicon")) {
            noIcon_ = true;
        } else if (startsWithWord(rest, "app=")) {
            // Repeated words add up, each with a blank in front: "-app=My" and "-app=Player" give
            // " My Player". "appdesc=" cannot match this branch, because its fourth letter is not
            // '='.
            startAppName_ += " " + rest.substr(4);
            LOG4CXX_DEBUG(logger(), "Set appName to " << startAppName_);
        } else if (startsWithWord(rest, "appdesc=")) {
            appDesc_ += " " + rest.substr(8);
            LOG4CXX_DEBUG(logger(), "Set appDesc to " << appDesc_);
        } else if (startsWithWord(rest, "nonativeloader")) {
            useNativeLoader_ = false;
            LOG4CXX_DEBUG(logger(), "Setting useNativeLoader to false");
        }
    }
}

// The desktop part is optional. Every failure is logged at debug level and leaves appUi_ empty or
// unused, and the engine starts all the same.
void TandrixLoader::createDesktopBridge() {
    if (noIcon_) return;
    try {
        appUi_ = TandrixAppUi::getInstance(useNativeLoader_, getParams().getVersionString().value_or(""));
        if (appUi_) {
            LOG4CXX_DEBUG(logger(), "Successfully created native app");
        } else {
            LOG4CXX_DEBUG(logger(), "Error creating native app");
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Failed to intialize native app " << platform::describe(e));
        // Guarantees that appUi_ is null after a failure, which is what the checks below test.
        appUi_.reset();
    }
    LOG4CXX_DEBUG(logger(), "ui=" << (appUi_ ? appUi_->getVersion() : std::string("null")));
    if (!appUi_) return;
    try {
        appUi_->testCallback("Woohoo!");
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught throwable sending message back " << platform::describe(e));
    }
}

// An IOException, such as a taken port, is logged and the start goes on: browsing through the
// proxy works without the peer server. The server object stays in n2rServer_ either way.
void TandrixLoader::startPeerServer() {
    n2rServer_ = createN2rServer(getContext());
    try {
        n2rServer_->start();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Unable to start I2R server " << platform::describe(e));
    }
}

// Unlike the single probe in startBase(), this one repeats until the time budget is spent, because
// the engine's own server may need a moment to answer.
void TandrixLoader::checkProxyInterface() {
    if (checkRunning(false)) {
        LOG4CXX_INFO(logger(), "Proxy interface is up and running");
        return;
    }
    LOG4CXX_ERROR(logger(), "Proxy interface did not come up");
    exit();
}

void TandrixLoader::startGatewayLeases() {
    const auto& adverts = getParams().getGatewayAdvertBaseUrls();
    // With no advert gateways configured, no lease manager is made and leaseManager_ stays as it
    // was.
    if (adverts.empty()) return;
    // The gateway fills in the address it sees the engine at.
    const std::string advertised =
        "http://@@X-OBSERVED_IP@@:" + std::to_string(getExternalPort()) + "/" + "uri-res" + "/" + "I2R" + "/";
    // With the proxy on port 9000 the advertised text ends in ":9001/uri-res/I2R/", which is the
    // peer server's port and path.
    leaseManager_ = gateway::GatewayLeaseManager::create(
        loaderTimer_, advertised, std::make_shared<gateway::ResourceManifestSet>(getContext()));
    for (const auto& url : adverts) leaseManager_->addGatewayAdvertBase(url);
}

void TandrixLoader::announceStarted() {
    if (logger()->isInfoEnabled()) LOG4CXX_INFO(logger(), "Started " << getParams().getVersionString().value_or(""));
}

void TandrixLoader::park() {
    {
        // The wait sits in an endless loop, so a notification on the monitor, or a spurious
        // wake-up, does not let the main thread run on.
        platform::Synchronized sync(getClassMonitor());
        while (true) getClassMonitor().wait();
    }
}

// ---- the loader itself ----

int32_t TandrixLoader::getInternalPort() { return getParams().getHttpPort(); }

int32_t TandrixLoader::getExternalPort() {
    // A port of INT32_MAX is refused by the listener; the sum must not overflow first.
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(getParams().getHttpPort()) + 1, INT32_MAX));
}

// Follows the wall clock, so an adjustment of the system time shifts it, and setting the clock
// back far enough makes it negative.
int64_t TandrixLoader::getAge() const { return nowMillis() - birthDay_; }

// Returns a copy made under the lock, so the caller can walk through it while addMyIpAddress()
// changes the original.
std::vector<boost::asio::ip::address> TandrixLoader::getMyIpAddresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return myIpAddresses_;
}

// Adding a known address changes nothing. The check and the append happen under one lock, so two
// threads cannot both add the same address.
void TandrixLoader::addMyIpAddress(const boost::asio::ip::address& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& a : myIpAddresses_)
        if (a == address) return;
    myIpAddresses_.push_back(address);
}

// Built at the first call and kept, so it shows the port as it was then; the parameters must be
// parsed before anyone asks.
std::string TandrixLoader::getDirectAutoConfigUrlString() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!directAutoConfigUrlString_)
        directAutoConfigUrlString_ = "http://127.0.0.1:" + std::to_string(getParams().getHttpPort()) + "/proxy.pac";
    return *directAutoConfigUrlString_;
}

std::optional<platform::URL> TandrixLoader::getDirectAutoConfigUrl() {
    // Fetched before the lock is taken: the method called here locks mutex_ itself, and std::mutex
    // must not be locked twice by one thread.
    const std::string text = getDirectAutoConfigUrlString();
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failed parse the member stays empty, so the next call tries again and logs again.
    if (!directAutoConfigUrl_) {
        try {
            directAutoConfigUrl_ = platform::URL(text);
        } catch (const platform::MalformedURLException& e) {
            LOG4CXX_WARN(logger(), "Error creating autoConfigUrl " << platform::describe(e));
        }
    }
    return directAutoConfigUrl_;
}

// Answers whether a server on this machine's proxy port delivers the auto-configuration script
// with status 200. It sleeps before each probe, the first included, and makes at least one probe
// even with a budget of zero.
bool TandrixLoader::checkRunning(bool stopAtFirstFailure) {
    LOG4CXX_INFO(logger(), "Checking proxy interface");
    int64_t budget = timing_.checkBudgetMillis;
    do {
        const auto started = std::chrono::steady_clock::now();
        try {
            platform::Thread::sleep(timing_.checkIntervalMillis);
        } catch (const platform::InterruptedException&) {
        }
        // The time really slept is deducted, so an interrupted sleep costs only what it lasted;
        // the time spent connecting is not counted. With a budget of 1000 and an interval of 400,
        // about 600, 200 and then -200 remain, which makes three probes.
        budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        bool ok = false;
        if (auto url = getDirectAutoConfigUrl()) {
            std::shared_ptr<platform::HttpURLConnection> connection;
            try {
                connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(url->openConnection());
                if (connection) {
                    connection->setRequestMethod("GET");
                    // With redirects off, only a direct 200 counts, not a redirect to some other
                    // page that loads.
                    connection->setInstanceFollowRedirects(false);
                    connection->connect();
                    ok = connection->getResponseCode() == 200;
                }
            } catch (const std::exception& e) {
                LOG4CXX_DEBUG(logger(), "Proxy interface check failed: " << platform::describe(e));
            }
            // Declared outside the try block so that it is also disconnected after a failed probe;
            // repeated probes would otherwise leave connections behind.
            if (connection) connection->disconnect();
        }
        if (ok) return true;
        if (stopAtFirstFailure) return false;
    } while (budget > 0);
    return false;
}

// Ends the process with status 1 after a pause of timing_.exitPauseMillis, which gives a user at a
// console time to read the reason. The notices go straight to stderr and are flushed, so they
// appear whatever the log settings are. An interrupt only shortens the pause.
void TandrixLoader::exit() {
    std::fputs("Exiting in 30 seconds\n", stderr);
    std::fflush(stderr);
    try {
        platform::Thread::sleep(timing_.exitPauseMillis);
    } catch (const platform::InterruptedException&) {
    }
    std::fputs("Exiting\n", stderr);
    std::fflush(stderr);
    platform::Runtime::exit(1);
}

}  // namespace tandrix
