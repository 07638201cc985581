// Both servers' handler chains as the loader builds them: every context,
// every handler in its place, and the objects the handlers share.

#include "tandrix/TandrixLoader.h"

#include "httpcache/ProtectedAccessHandler.h"
#include "httpcache/ReverseCachingProxyHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "livestreamer/LiveStreamHandler.h"
#include "platform/FileURLConnection.h"
#include "platform/SystemProperties.h"
#include "support/TempDir.h"
#include "tandrix/ExternalOnlyAccessHandler.h"
#include "tandrix/ProxyPacHandler.h"
#include "tandrix/ServicesHandler.h"
#include "tandrix/TandrixApiHandler.h"
#include "tandrix/TandrixConfigHandler.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixDotNetHandler.h"
#include "tandrix/TandrixProxyApiHandler.h"
#include "tandrix/TandrixProxyHandler.h"
#include "tandrix/UriToResourceHandler.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

using tandrix::TandrixLoader;

namespace {

using Handler = std::shared_ptr<httpserver::AbstractHttpHandler>;

// The exact class of each handler, so that a subclass (the proxy API is a
// local API handler) never stands in for the class a place asks for.
std::vector<std::type_index> classesOf(const std::shared_ptr<httpserver::HttpContext>& context) {
    std::vector<std::type_index> out;
    // typeid on the dereferenced pointer gives the class of the object itself, not the declared
    // handler type.
    for (const auto& h : context->getHandlers()) out.emplace_back(typeid(*h));
    return out;
}

// Only for failure messages: a type_index does not print readably by itself, so the names are
// joined with blanks. Their spelling depends on the compiler.
std::string namesOf(const std::vector<std::type_index>& classes) {
    std::string out;
    for (const auto& c : classes) out += std::string(c.name()) + " ";
    return out;
}

// Fetches the handler at a position as the wanted class. It returns null both when the chain is
// too short and when the class does not fit, so callers assert the result before using it. Unlike
// classesOf it accepts subclasses; the exact class is checked before.
template <typename T>
std::shared_ptr<T> at(const std::shared_ptr<httpserver::HttpContext>& context, size_t i) {
    if (i >= context->getHandlers().size()) return nullptr;
    return std::dynamic_pointer_cast<T>(context->getHandlers()[i]);
}

// Lists the paths in the order the server holds its contexts, so comparing the list checks order
// and number as well.
std::vector<std::string> contextPaths(const httpserver::HttpServer& server) {
    std::vector<std::string> out;
    for (const auto& c : server.getContexts()) out.push_back(c->getContextPath());
    return out;
}

std::string writeReverseConfig(const testsupport::TempDir& dir) {
    // The entry "1=www" gives a name, and the other keys carry that name after the same prefix.
    // The path of the written file is returned for use with -r.
    const std::string p = "belmoor.httpcache.reverse.";
    return dir
        .write("reverse.properties", p + "1=www\n" + p + "www.proxyHost=localhost\n" + p +
                                         "www.targetHost=127.0.0.1\n" + p + "www.http.targetPort=8080\n" + p +
                                         "www.https.targetPort=8443\n")
        .string();
}

}  // namespace

TEST(TandrixLoaderHandlerTable, EveryHandlerStandsInItsPlace) {
    testsupport::TempDir dir("handler-table");
    // Fills the static directory with the files whose URLs or patterns the handlers take from
    // there.
    dir.write("static/proxy.properties", "handle.url.white.1=/cached/\n");
    dir.write("static/proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
    dir.write("static/crossdomain.xml", "<cross-domain-policy/>\n");
    const std::string staticUrl = platform::FileURLConnection::toUrlText(dir.path() / "static", true);
    const std::string reverseConfig = writeReverseConfig(dir);

    using T = std::type_index;
    // Short names for the exact classes, so that the expected chains below read in the order in
    // which a request passes them.
    const T gate = typeid(httpcache::ProtectedAccessHandler), pac = typeid(tandrix::ProxyPacHandler),
            status = typeid(tandrix::TandrixConfigHandler), vrell = typeid(tandrix::TandrixDotNetHandler),
            api = typeid(tandrix::TandrixProxyApiHandler), services = typeid(tandrix::ServicesHandler),
            proxy = typeid(tandrix::TandrixProxyHandler), reverse = typeid(httpcache::ReverseCachingProxyHandler),
            stream = typeid(livestreamer::LiveStreamHandler), localApi = typeid(tandrix::TandrixApiHandler),
            files = typeid(httpserver::ResourceHandler), notFound = typeid(httpserver::NotFoundHandler);
    // One way of starting the loader and the two chains it must produce. The property says what is
    // set, the location what the handlers must then report; they differ only when nothing is set.
    struct Case {
        const char* name;
        bool reverseMode;
        std::optional<std::string> staticProperty;  // none: the engine's built-in static files
        std::string staticLocation;
        std::vector<T> root;
        std::vector<T> protectedContext;
    };
    // In reverse mode the single reverse handler takes the place of the last five handlers of the
    // root chain. The access gate stays first in both contexts, so it sees each request before the
    // others, and the protected chain is the same in all three cases.
    const Case cases[] = {
        {"forward", false, staticUrl, staticUrl, {gate, pac, status, vrell, api, services, proxy},
         {gate, stream, localApi, files, notFound}},
        {"reverse", true, staticUrl, staticUrl, {gate, pac, reverse}, {gate, stream, localApi, files, notFound}},
        {"forward, built-in static files", false, std::nullopt, TandrixLoader::BUILT_IN_STATIC_URL,
         {gate, pac, status, vrell, api, services, proxy}, {gate, stream, localApi, files, notFound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the loader, which reads the property when it is made.
        platform::ScopedSystemProperty staticProperty(TandrixLoader::STATIC_URL_PROPERTY, c.staticProperty);
        TandrixLoader loader;
        std::vector<std::string> args{"-p", "0"};
        // Only the reverse case names a configuration file; -r is what switches the mode.
        if (c.reverseMode) args.insert(args.end(), {"-r", reverseConfig});
        loader.parseCommandLine(args);
        // A fresh context for each case, so that the check for a missing status page in reverse
        // mode is not misled by the forward case before it.
        auto context = std::make_shared<tandrix::TandrixContext>();
        auto server = loader.createHttpServer(context);
        ASSERT_TRUE(server);
        EXPECT_EQ(contextPaths(*server), (std::vector<std::string>{"/", "/protected"}));
        // The proxy server listens on the loopback address only, unlike the peer server in the
        // other test.
        EXPECT_EQ(server->getListenerAddress(0).to_string(), "127.0.0.1");

        auto root = server->getContext("/");
        auto prot = server->getContext("/protected");
        ASSERT_TRUE(root && prot);
        // Comparing whole vectors catches a missing, an added and a misplaced handler alike. The
        // positions used with at below rest on this order.
        EXPECT_EQ(classesOf(root), c.root) << namesOf(classesOf(root));
        EXPECT_EQ(classesOf(prot), c.protectedContext) << namesOf(classesOf(prot));

        EXPECT_EQ(root->getResourceBase(), c.staticLocation);
        EXPECT_EQ(prot->getResourceBase(), c.staticLocation);
        auto script = at<tandrix::ProxyPacHandler>(root, 1);
        ASSERT_TRUE(script);
        // The file name is simply added to the static location, so a location that ends in "/" is
        // expected to give a doubled slash.
        EXPECT_EQ(script->getProxyPacUrl(), c.staticLocation + "/proxy.pac");
        auto live = at<livestreamer::LiveStreamHandler>(prot, 1);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->getLocation(), "/content/stream");

        if (!c.reverseMode) {
            // The status page is where the peer server finds it; the
            // multi-source links and the proxy API open their requests
            // through the proxy handler that ends the chain.
            auto page = at<tandrix::TandrixConfigHandler>(root, 2);
            ASSERT_TRUE(page);
            // The attribute must hold the very object that stands in the chain; a second page
            // would keep its own state.
            EXPECT_EQ(std::any_cast<std::shared_ptr<tandrix::TandrixConfigHandler>>(
                          context->getAttribute(tandrix::TandrixConfigHandler::ATTRIBUTE_KEY)),
                      page);
            // Taken from the end of the chain and compared by pointer, so both handlers must share
            // this proxy handler and not own one each.
            auto last = root->getHandlers().back();
            auto links = at<tandrix::TandrixDotNetHandler>(root, 3);
            auto pageApi = at<tandrix::TandrixProxyApiHandler>(root, 4);
            ASSERT_TRUE(links && pageApi);
            EXPECT_EQ(links->getProxyHandler(), last);
            EXPECT_EQ(pageApi->getProxyHandler(), last);
            auto host = at<tandrix::ServicesHandler>(root, 5);
            ASSERT_TRUE(host);
            EXPECT_EQ(host->getCrossDomainXmlUrl(), c.staticLocation + "/crossdomain.xml");
        } else {
            // The reverse chain has no status page, so nothing may be registered under its key.
            EXPECT_FALSE(context->getAttribute(tandrix::TandrixConfigHandler::ATTRIBUTE_KEY).has_value());
        }
        // The status page holds the context that holds it.
        context->setAttribute(tandrix::TandrixConfigHandler::ATTRIBUTE_KEY, std::any());
    }
}

TEST(TandrixLoaderHandlerTable, ThePeerServerHasOneGatedContext) {
    TandrixLoader loader;
    // The peer server uses the external port, one above the port given here, hence 40001 below.
    loader.parseCommandLine({"-p", "40000"});
    auto server = loader.createN2rServer(std::make_shared<tandrix::TandrixContext>());
    ASSERT_TRUE(server);
    EXPECT_EQ(contextPaths(*server), (std::vector<std::string>{"/uri-res"}));
    // Bound to all interfaces, because other machines must be able to reach it.
    EXPECT_EQ(server->getListenerAddress(0).to_string(), "0.0.0.0");
    EXPECT_EQ(server->getListenerPort(0), 40001);
    auto context = server->getContext("/uri-res");
    ASSERT_TRUE(context);
    // The access check has to stand first, so that it runs before a resource is looked up, and the
    // not-found handler last, to answer what the others leave.
    EXPECT_EQ(classesOf(context),
              (std::vector<std::type_index>{typeid(tandrix::ExternalOnlyAccessHandler),
                                            typeid(tandrix::UriToResourceHandler), typeid(httpserver::NotFoundHandler)}))
        << namesOf(classesOf(context));
}
