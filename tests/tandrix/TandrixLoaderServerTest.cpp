/*
 * Runs loaders against real sockets on this machine and checks what they serve, refuse and record.
 * The first test drives a whole start: it writes a configuration directory, points a system
 * property at it, starts a LanLoader, then compares the context, the policy loaders, the filter
 * and the HTTP answers with what was configured. The other tests use a loader without that start
 * and look at the self-check, the exit pause and the peer server one at a time. System properties,
 * the proxy filter and the shutdown hook belong to the whole process, so the properties must be
 * set before the start and the hook removed after it.
 */
#include "tandrix/TandrixLoader.h"

#include "../httpserver/RawClient.h"
#include "durovoveziz/UserNotifier.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "platform/FileURLConnection.h"
#include "tandrix/LazyConfigLoader.h"
#include "tandrix/PopupUserNotifier.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "util/NameableTimer.h"
#include "util/NetUtil.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using httpservertest::RawClient;
using tandrix::TandrixLoader;

namespace {

// Answers /proxy.pac, as the auto-configuration handler will.
class PacStandIn : public httpserver::AbstractHttpHandler {
public:
    void handle(const std::string& path, const std::string&, httpserver::HttpRequest& rq,
                httpserver::HttpResponse& rs) override {
        // Returning without setHandled(true) leaves the request open, so the handlers after this
        // one still get their turn.
        if (path != "/proxy.pac") return;
        rs.getOutputStream().write(std::string("function FindProxyForURL(u, h) { return \"DIRECT\"; }"));
        rq.setHandled(true);
    }
};

// The engine loader with a listener on all interfaces beside its own, so a
// client can come from the machine's LAN address.
class LanLoader : public TandrixLoader {
public:
    explicit LanLoader(Timing timing = {}) : TandrixLoader(timing) {}
    std::shared_ptr<httpserver::HttpServer> createHttpServer(const std::shared_ptr<Context>& context) override {
        auto server = TandrixLoader::createHttpServer(context);
        // Port 0 lets the system pick a free port. This listener is added after the base class's
        // own, so it has index 1, and the test finds its port with getListenerPort(1).
        server->addListener(boost::asio::ip::make_address("0.0.0.0"), 0);
        return server;
    }
    void addRootHandlers(httpserver::HttpContext& root, httpcache::HttpCacheParameters& params,
                         const std::shared_ptr<Context>& context) override {
        // Has to go in before the base class's handlers, because those end with the proxy, which
        // takes whatever reaches it.
        root.addHandler(std::make_shared<PacStandIn>());
        TandrixLoader::addRootHandlers(root, params, context);
    }
};

// A static directory whose policy documents live at base (a loopback
// address: tests never reach the network).
std::string writeStaticDir(const testsupport::TempDir& dir, std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    dir.write("static/tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + base + "/mirror.xml\n" +
                                               "tandrix.gatewayConfiguration=" + base + "/gateway.xml\n" +
                                               "tandrix.strategyConfiguration=" + base + "/strategy.xml\n");
    dir.write("static/gateway.properties", "gateway.head.1=http://127.0.0.1:9/head/\n");
    dir.write("static/proxy.properties", "handle.url.white.1=^http://cached\\\\.example/\n");
    return platform::FileURLConnection::toUrlText(dir.path() / "static", true);
}

using testsupport::freePort;

// The target goes into the request line as it stands, so a path asks the server itself and an
// absolute URL makes a proxy request. Connection: close matters because readAll collects
// everything up to the end of the connection.
std::string get(int port, const std::string& target, const std::string& host, const char* address = "127.0.0.1") {
    RawClient client(port, address);
    client.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return client.readAll();
}

}  // namespace

TEST(TandrixLoaderServer, BaseStartGatesTheLanAndServesTheProtectedStaticFiles) {
    testsupport::TempDir home;
    // The base directory is derived from user.home, so this keeps the loader's files inside the
    // temporary directory. It has to be set before the loader starts.
    platform::ScopedSystemProperty userHome("user.home", home.path().string());
    testsupport::TestOrigin policies;
    // No /strategy.xml is put up. The strategy loader must exist further down, but the test does
    // not wait for a configuration from it.
    policies.putContent("/gateway.xml", "<gatewayPolicy/>", "text/xml");
    policies.putContent("/mirror.xml", "<domainPolicy/>", "text/xml");
    platform::ScopedSystemProperty staticUrl(TandrixLoader::STATIC_URL_PROPERTY,
                                             writeStaticDir(home, policies.url("")));
    LanLoader loader;
    loader.HttpCacheLoader::start({"-p", std::to_string(freePort()), "-c", "6"}, false);
    auto context = loader.getTandrixContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->getMaxKeepAliveEntries(), 1);
    EXPECT_EQ(context->getMetadataCacheMaxEntries(), 5242880);
    EXPECT_EQ(context->getNumConnections(), 6);
    // This is 2 to the power 31, one more than a signed 32-bit integer can hold, so the size needs
    // a 64-bit type all the way.
    EXPECT_EQ(context->getFileCacheMaxSize(), 2147483648LL);
    EXPECT_EQ(context->getBaseDir(), home.path() / ".korvane" / "Tandrix");
    EXPECT_TRUE(context->getParameterContext());
    using Loader = std::shared_ptr<TandrixLoader>;
    // any_cast matches the exact stored type. The attribute must be held as a shared_ptr to
    // TandrixLoader, not to LanLoader, or the cast throws.
    EXPECT_EQ(std::any_cast<Loader>(context->getAttribute(TandrixLoader::ATTRIBUTE_KEY)).get(), &loader);
    EXPECT_EQ(std::any_cast<std::shared_ptr<util::NameableTimer>>(context->getAttribute(TandrixLoader::TIMER_ATTRIBUTE_KEY)),
              loader.getLoaderTimer());
    EXPECT_EQ(std::any_cast<std::shared_ptr<durovoveziz::UserNotifier>>(
                  context->getAttribute(TandrixLoader::USER_NOTIFIER_ATTRIBUTE_KEY)),
              std::shared_ptr<durovoveziz::UserNotifier>(loader.getUserNotifier()));
    // The policy loaders started in the background; the rules file is in the filter.
    ASSERT_TRUE(loader.getGatewayPolicyLoader() && loader.getMirrorPolicyLoader() && loader.getStrategyPolicyLoader());
    EXPECT_TRUE(testsupport::eventually([&] { return loader.getGatewayPolicyLoader()->getConfig() != nullptr; }));
    EXPECT_TRUE(testsupport::eventually([&] { return loader.getMirrorPolicyLoader()->getConfig() != nullptr; }));
    // The name is that of the root element in the XML served above.
    EXPECT_EQ(loader.getGatewayPolicyLoader()->getConfig()->getName(), "gatewayPolicy");
    EXPECT_EQ(tandrix::PropertiesTandrixProxyFilter::getInstance().getPatterns("handle.url.white."),
              (std::vector<std::string>{"^http://cached\\.example/"}));
    EXPECT_EQ(loader.getParams().getGatewayHeadBaseUrls(), (std::vector<std::string>{"http://127.0.0.1:9/head/"}));
    auto server = loader.getServer();
    const int port = server->getListenerPort(0);
    const int lanPort = server->getListenerPort(1);
    EXPECT_EQ(server->getListenerAddress(0).to_string(), "127.0.0.1");

    // "HTTP/1.1 " takes nine characters, so the status code starts at index 9. Where 26 characters
    // are taken, they are "403 " and the 22 letters of ProtectedAccessHandler.
    EXPECT_EQ(get(port, "/protected/tandrix.properties", "localhost:" + std::to_string(port)).substr(9, 3), "200");
    EXPECT_EQ(get(port, "/protected/missing", "localhost").substr(9, 3), "404");
    // This client is on loopback as well and is still refused: a local address is not enough when
    // the Host header names another machine.
    EXPECT_EQ(get(port, "/protected/tandrix.properties", "rebound.example").substr(9, 26), "403 ProtectedAccessHandler");
    EXPECT_TRUE(loader.getUserNotifier());
    ASSERT_TRUE(loader.getLoaderTimer());
    EXPECT_EQ(loader.getLoaderTimer()->getThread()->getName(), "TandrixLoaderTimer");

    // The browser-facing proxy ends the root chain: a proxy request the
    // rules do not select goes to its origin, one Via each way.
    testsupport::TestOrigin site;
    site.putContent("/page", "through the engine");
    const std::string proxied = get(port, site.url("/page"), "127.0.0.1:" + std::to_string(site.port()));
    EXPECT_EQ(proxied.substr(9, 3), "200") << proxied;
    EXPECT_NE(proxied.find("\r\nVia: " + loader.getParams().getVersionString().value_or("?") + "\r\n"),
              std::string::npos)
        << proxied;
    EXPECT_NE(proxied.find("through the engine"), std::string::npos);
    ASSERT_EQ(site.requestCount(), 1u);
    // This is the Via on the request sent to the origin; the check above was for the one on the
    // answer to the client.
    EXPECT_EQ(site.lastRequest()->header("Via"), loader.getParams().getVersionString());

    std::string lan;
    // The last IPv4 address that is not loopback wins. Without one, lan stays empty and the
    // refusal checks are left out.
    for (const auto& a : util::NetUtil::getLocalInterfaceAddresses())
        if (a.is_v4() && !a.to_v4().is_loopback()) lan = a.to_string();
    if (!lan.empty()) {
        // Connecting to the machine's own LAN address gives the client that address too. The Host
        // is localhost, so the refusal can only rest on where the client comes from.
        for (const char* target : {"/proxy.pac", "/protected/tandrix.properties", "http://example.com/"})
            EXPECT_EQ(get(lanPort, target, "localhost", lan.c_str()).substr(9, 26), "403 ProtectedAccessHandler")
                << target;
    }
    // Must run before the stop, while there is still a server to find.
    EXPECT_TRUE(loader.checkRunning(true));
    server->stop();
    platform::Runtime::removeShutdownHook(httpcache::HttpCacheLoader::SHUTDOWN_HOOK_NAME);
    // Skipping comes last so that everything that does not need a LAN address has already been
    // checked.
    if (lan.empty()) GTEST_SKIP() << "no LAN address on this machine for the gate's refusal";
}

TEST(TandrixLoaderServer, SelfCheckGivesUpAsAsked) {
    TandrixLoader::Timing quick;
    quick.checkBudgetMillis = 100;
    quick.checkIntervalMillis = 10;
    TandrixLoader loader(quick);
    // The command line is only parsed and nothing is started, so no server answers on this port.
    loader.parseCommandLine({"-p", std::to_string(freePort())});
    EXPECT_EQ(loader.getDirectAutoConfigUrlString(), "http://127.0.0.1:" + std::to_string(loader.getInternalPort()) + "/proxy.pac");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(loader.checkRunning(true));
    EXPECT_FALSE(loader.checkRunning(false));
    // The time spans both calls and has only a lower bound, so a slow machine cannot fail the
    // check.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(TandrixLoaderServer, FailedStartExitsAfterItsPause) {
    // exit() ends the process it runs in, so it is called in a child, and the test reads the
    // child's status and error output.
    auto r = testsupport::ChildProcess::run([] {
        TandrixLoader::Timing quick;
        quick.exitPauseMillis = 10;
        TandrixLoader loader(quick);
        loader.exit();
    });
    EXPECT_EQ(r.status, 1);
    // The announcement is a fixed text and does not follow exitPauseMillis.
    EXPECT_EQ(r.err, "Exiting in 30 seconds\nExiting\n");
}

TEST(TandrixLoaderServer, PeerServerRefusesThisMachine) {
    TandrixLoader loader;
    const int port = freePort();
    // The peer server listens one port above the loader's. If freePort gives 5001, the loader is
    // told 5000 and the peer server opens 5001, the port known to be free.
    loader.parseCommandLine({"-p", std::to_string(port - 1)});
    auto server = loader.createN2rServer(nullptr);
    EXPECT_EQ(server->getListenerAddress(0).to_string(), "0.0.0.0");
    EXPECT_EQ(server->getListenerPort(0), port);
    server->start();
    // The rule here is the reverse of the main server's: a client on this machine is the one
    // turned away. The 29 characters are "403 " and the 25 of the handler's name.
    EXPECT_EQ(get(port, "/uri-res/I2R?urn:sha1:X", "x").substr(9, 29), "403 ExternalOnlyAccessHandler");
    server->stop();
}
