// The engine's cache context as the loader wires it: what is installed, and
// that downloads through the context (the policy documents among them) use
// it.

#include "tandrix/TandrixLoader.h"

#include "durovoveziz/AbstractDownloadDelegate.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/UserNotifier.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "kelvrautil/DataSourceType.h"
#include "platform/FileURLConnection.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/SystemProperties.h"
#include "store/ObjectStore.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/LazyConfigLoader.h"
#include "tandrix/PopupUserNotifier.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/StandardVerifierFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixSettings.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/gateway/GatewayLeaseManager.h"
#include "tandrix/gateway/GatewaySourceBuilder.h"
#include "tandrix/gateway/UrnAssociationConnectListener.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <log4cxx/level.h>

using tandrix::TandrixLoader;
using testsupport::TestOrigin;

namespace {

// One strategy, "fast", used by two configurations with different URI patterns. The tests rely on
// the order of the patterns, which reappears in the request filter's white list, and on the id
// "fast", which differs from the built-in "default".
const char* STRATEGIES =
    "<StrategySelector><DownloadStrategies><DownloadStrategy id=\"fast\">"
    "<DefaultAcceleratorSourceFactory authorities=\"2\"/><DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/>"
    "</DownloadStrategy></DownloadStrategies><StrategyConfigurations>"
    "<StrategyConfiguration id=\"movies\" strategy=\"fast\"><RequestMatcher><UriMatch>\\.mov$</UriMatch>"
    "</RequestMatcher></StrategyConfiguration>"
    "<StrategyConfiguration id=\"clips\" strategy=\"fast\"><RequestMatcher><UriMatch>/clips/</UriMatch>"
    "</RequestMatcher></StrategyConfiguration></StrategyConfigurations></StrategySelector>";

// Makes test data that looks random but is the same on every run: a 32-bit xorshift generator with
// a fixed seed gives one byte per step. The state starts nonzero and so never becomes zero, which
// would turn the rest of the data into zeros.
std::string content(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 88172645u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// Gives each test its own home directory, policy server and loader. A test first puts its
// documents on the policy server, then calls create to parse the arguments and build the context,
// and start if the context is to run. Properties may be set on the context between the two calls.
// TearDown undoes the process-wide changes.
class TandrixLoaderContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = policies.url("");
        while (!base.empty() && base.back() == '/') base.pop_back();
        home.write("static/tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + base + "/mirror.xml\n" +
                                                    "tandrix.gatewayConfiguration=" + base + "/gateway.xml\n" +
                                                    "tandrix.strategyConfiguration=" + base + "/strategy.xml\n");
        // These two heads come back as the gateway whitelist in the first test.
        home.write("static/gateway.properties",
                   "gateway.head.1=http://127.0.0.1:9/head/\ngateway.head.2=http://127.0.0.2:9/head/\n");
        // The filter is one instance for the whole process. It is emptied so that patterns from an
        // earlier test cannot show up in the exact comparisons of the white list.
        tandrix::PropertiesTandrixProxyFilter::getInstance().load(tandrix::PropertiesTandrixProxyFilter::Table{});
    }
    void TearDown() override {
        // The context stays null if a test ends before create has finished.
        if (context) {
            // Waits up to ten seconds for the file store's life cycle count to reach zero, so that
            // running work can finish before the shutdown. The result is not checked: after the
            // wait the clean-up goes on either way.
            if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
                testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
            // Tests that only create a context skip the shutdown.
            if (started) context->shutdown();
        }
        tandrix::PropertiesTandrixProxyFilter::getInstance().load(tandrix::PropertiesTandrixProxyFilter::Table{});
        // Both redirect switches are global to the process, and start turns them off; they are put
        // back for whatever test runs next.
        platform::HttpURLConnection::setFollowRedirects(true);
        durovoveziz::DurovoVezizConnection::setGlobalFollowRedirects(true);
    }

    // Returns void because ASSERT_TRUE leaves the function with a plain return. The cast gives the
    // tests the concrete context with its attributes and stores.
    void create(const std::vector<std::string>& arguments) {
        loader.parseCommandLine(arguments);
        context = std::dynamic_pointer_cast<tandrix::TandrixContext>(loader.createContext());
        ASSERT_TRUE(context);
    }
    // The redirect switches go off before the context starts, so they already hold for the policy
    // downloads that the start sets going. The flag is set last, so a start that throws leaves it
    // false and TearDown does not shut the context down.
    void start() {
        platform::HttpURLConnection::setFollowRedirects(false);
        durovoveziz::DurovoVezizConnection::setGlobalFollowRedirects(false);
        loader.startContext(context);
        started = true;
    }

    // Downloads a URL through the cache connection of this test's context and returns the status
    // with the whole body. An exception on the way is not caught and fails the test.
    std::pair<int32_t, std::string> fetch(const std::string& url) {
        // The URL is created with the context, which ties the connection to this loader's stores
        // and strategies.
        auto opened = durovoveziz::DurovoVezizConnection::createUrl(context, url).openConnection();
        auto& conn = dynamic_cast<durovoveziz::DurovoVezizConnection&>(*opened);
        conn.connect();
        const int32_t code = conn.getResponseCode();
        std::string body;
        auto in = conn.getInputStream();
        uint8_t buf[65536];
        // A read may give fewer bytes than asked for, so exactly n are appended each time; zero or
        // a negative count ends the loop.
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
        in->close();
        return {code, body};
    }

    // The order of the members matters. The initializers below call home.path(), so home comes
    // first and is destroyed last. The loader comes after the property guards because it reads the
    // static location when it is made.
    testsupport::TempDir home;
    platform::ScopedSystemProperty userHome{"user.home", home.path().string()};
    TestOrigin policies;
    // The built-in policy locations would name the maker's host.
    platform::ScopedSystemProperty policyHost{tandrix::TandrixSettings::POLICY_HOST_PROPERTY, "127.0.0.1:9"};
    // Read when the loader is made; the files are written by SetUp.
    platform::ScopedSystemProperty staticUrl{TandrixLoader::STATIC_URL_PROPERTY,
                                             platform::FileURLConnection::toUrlText(home.path() / "static", true)};
    // These starts wait for the strategy policy until it comes or fails.
    platform::ScopedSystemProperty strategyWait{TandrixLoader::STRATEGY_WAIT_PROPERTY, "600000"};
    TandrixLoader loader;
    std::shared_ptr<tandrix::TandrixContext> context;
    // Set by start and read by TearDown to decide on the shutdown.
    bool started = false;
};

}  // namespace

TEST_F(TandrixLoaderContextTest, CreateContextInstallsThePolicyComponentsOverOneAnother) {
    // Six connections, so that the count checked further down cannot be a default: without -c it
    // is 4.
    create({"-c", "6"});
    EXPECT_TRUE(std::dynamic_pointer_cast<durovoveziz::HttpCacheRulesFactory>(context->getCacheRulesFactory()));
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::TandrixSourceManager>(context->getSourceManager()));

    // The builders over the policy loaders; the gateways only among the
    // configured heads.
    ASSERT_TRUE(loader.getSupplemental() && loader.getGateways() && loader.getStrategyBuilder());
    // Compared as the same object: the builder must read the policy that this loader loads, not a
    // second copy.
    EXPECT_EQ(loader.getSupplemental()->getMirrorLookupLoader(), loader.getMirrorPolicyLoader());
    EXPECT_EQ(loader.getGateways()->getWhitelist(),
              (std::set<std::string>{"http://127.0.0.1:9/head/", "http://127.0.0.2:9/head/"}));
    // The URL comes from the properties file written in SetUp, which shows that the file replaced
    // the built-in location.
    EXPECT_EQ(loader.getStrategyPolicyLoader()->getUrl().toExternalForm(), policies.url("/strategy.xml"));
    EXPECT_EQ(loader.getStrategyBuilder()->getGatewaySourceBuilder(), loader.getGateways());

    // The built-in strategy: the default factories, the connection count of -c.
    auto standard = loader.getStrategyBuilder()->getDefaultStrategy();
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->getId(), "default");
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::DefaultThrottleFactory>(standard->getThrottleFactory()));
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::StandardVerifierFactory>(standard->getVerifierFactory()));
    auto sources = std::dynamic_pointer_cast<tandrix::DefaultTandrixSourceFactory>(standard->getSourceFactory());
    ASSERT_TRUE(sources);
    // The value of -c ends up as the number of connections to the authority source.
    EXPECT_EQ(sources->getMultiplicity(kelvrautil::DataSourceType::AUTHORITY), 6);
    EXPECT_EQ(sources->getVrellMirrorBuilder(), loader.getSupplemental());
    EXPECT_EQ(sources->getGatewaySourceBuilder(), loader.getGateways());

    // The attributes the rest of the engine finds them by.
    using Listener = std::shared_ptr<tandrix::gateway::UrnAssociationConnectListener>;
    // any_cast needs the exact type that was stored. A pointer stored under another type, even a
    // derived one, would throw here.
    auto listener = std::any_cast<Listener>(context->getAttribute(tandrix::gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY));
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->getRetryTimer(), loader.getLoaderTimer());
    // The cache reads the notifier as its own interface.
    auto notifier = std::any_cast<std::shared_ptr<durovoveziz::UserNotifier>>(
        context->getAttribute(durovoveziz::UserNotifier::ATTRIBUTE_KEY));
    // Both sides are brought to the interface type before the addresses are compared, since a base
    // part of an object may lie at another address than the object itself.
    EXPECT_EQ(notifier.get(), static_cast<durovoveziz::UserNotifier*>(loader.getUserNotifier().get()));
    EXPECT_EQ(context->getMaxKeepAliveEntries(), 1);
}

TEST_F(TandrixLoaderContextTest, StartedContextServesDownloadsWithTheDocumentsStrategiesAndCachesTheDocument) {
    // The documents must be on the server before start, which begins loading them.
    policies.putContent("/strategy.xml", STRATEGIES, "text/xml");
    policies.putContent("/gateway.xml", "<gatewayPolicy/>", "text/xml");
    policies.putContent("/mirror.xml", "<domainPolicy/>", "text/xml");
    // 262144 bytes, four times the buffer in fetch, so the body takes at least four reads to
    // collect.
    const std::string data = content(256 * 1024);
    policies.putContent("/clip.mov", data);
    policies.putContent("/page.html", "<p>plain</p>", "text/html");
    create({});
    start();

    // The document came through the cache connection, so it is cached.
    auto metadata = context->getMetadataStore();
    ASSERT_TRUE(metadata);
    // Polled, because the metadata entry may appear a little after the download has delivered its
    // data.
    EXPECT_TRUE(testsupport::eventually([&] { return metadata->containsKey(policies.url("/strategy.xml")); }));
    EXPECT_TRUE(testsupport::eventually([&] {
        return loader.getGatewayPolicyLoader()->getConfig() && loader.getMirrorPolicyLoader()->getConfig();
    }));
    EXPECT_TRUE(testsupport::eventually([&] { return metadata->containsKey(policies.url("/gateway.xml")); }));
    // Its URI patterns joined the request filter's white list in document order.
    EXPECT_EQ(tandrix::PropertiesTandrixProxyFilter::getInstance().getPatterns("handle.url.white."),
              (std::vector<std::string>{"\\.mov$", "/clips/"}));

    auto selector = context->getStrategySelector();
    // "/clip.mov" matches the pattern "\.mov$" and gets "fast"; "/page.html" matches neither
    // pattern and falls to the default.
    EXPECT_EQ(selector->select(policies.url("/clip.mov"), nullptr)->getId(), "fast");
    EXPECT_EQ(selector->select(policies.url("/page.html"), nullptr)->getId(), "default");
    auto movie = fetch(policies.url("/clip.mov"));
    EXPECT_EQ(movie.first, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 256 KiB of binary
    // data.
    EXPECT_TRUE(movie.second == data) << "the movie differs (" << movie.second.size() << " bytes)";
    auto page = fetch(policies.url("/page.html"));
    EXPECT_EQ(page.first, 200);
    EXPECT_EQ(page.second, "<p>plain</p>");
    EXPECT_TRUE(testsupport::eventually([&] { return metadata->containsKey(policies.url("/clip.mov")); }));
}

TEST_F(TandrixLoaderContextTest, PolicyServerDownLeavesTheDefaultStrategyAndTheStartGoesOn) {
    // SetUp has already written this server's address into the properties, so the loaders still
    // ask it and find nobody there.
    policies.stop();
    // Listens to the strategy builder's logger, not the loader's, because the failure is reported
    // there.
    testsupport::LogCapture errors("com.ravazivadazizod.tandrix.strategy.StrategySelectorBuilderImpl",
                                   log4cxx::Level::ERROR_INT);
    create({});
    // The cache gives up on the dead server after this header wait.
    context->setProperty(durovoveziz::AbstractDownloadDelegate::HEADER_TIMEOUT_PROPERTY, "1000");
    // The strategy wait is set very long in the fixture, so the start can only come back soon if
    // the failed load itself ends the wait.
    start();
    bool logged = false;
    for (const auto& line : errors.lines())
        if (line.find("Error loading configuration, resorting to defaults.") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
    // Without a document there are no URI patterns to add to the white list.
    EXPECT_TRUE(tandrix::PropertiesTandrixProxyFilter::getInstance().getPatterns("handle.url.white.").empty());
    EXPECT_EQ(context->getStrategySelector()->selectDefault()->getId(), "default");
}

TEST_F(TandrixLoaderContextTest, GatewayLeasesAreAskedOncePerAdvertisementBaseAndOnlyWhenOneIsConfigured) {
    {
        // A loader of its own without -a: asking for leases then creates no manager at all. The
        // block ends its life before the main part begins.
        TandrixLoader plain;
        plain.parseCommandLine({});
        plain.createContext();
        plain.startGatewayLeases();
        EXPECT_FALSE(plain.getLeaseManager());
    }
    // Plays the gateway: each request to "/lease" is accepted with status 200 and a one-line body.
    policies.setHandler("/lease", [](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
        return testsupport::OriginReply::withStatus(200, "600000\n");
    });
    const std::string service = policies.url("/lease");
    // The same base is given twice, which the single post counted at the end depends on. Only
    // create is called; the leases are started directly, without starting the whole context.
    create({"-p", "9000", "-a", service, "-a", service});
    loader.startGatewayLeases();
    auto manager = loader.getLeaseManager();
    ASSERT_TRUE(manager);
    // The address part is a placeholder, while the port is already the external one: 9000 plus
    // one.
    EXPECT_EQ(manager->getN2rBase(), "http://@@X-OBSERVED_IP@@:9001/uri-res/I2R/");
    EXPECT_TRUE(manager->isRegistered(service));
    // Closing the queue and waiting for it to end makes the count final: no request can still be
    // under way when the server's list is read.
    manager->getRenewalQueue().shutdown();
    ASSERT_TRUE(manager->getRenewalQueue().awaitTermination(10000));
    size_t posts = 0;
    for (const auto& r : policies.requests()) {
        // The list may hold requests for other paths, so only those for the lease are counted.
        if (r.path != "/lease") continue;
        ++posts;
        EXPECT_EQ(r.method, "POST");
        // The gateway fills in the address it sees the engine at.
        EXPECT_EQ(r.body.substr(0, r.body.find("\r\n")), "http://@@X-OBSERVED_IP@@:9001/uri-res/I2R/") << r.body;
    }
    EXPECT_EQ(posts, 1u);
}
