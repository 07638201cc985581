/*
 * Builds the loader's servers from a parsed command line, without starting them, and compares the
 * handler chain of a context with an exact list of names. The peer server is examined through its
 * /uri-res context, the main server through its root context in reverse mode. There a properties
 * file in a temporary directory supplies the host mappings. The command line has to be parsed
 * before a server is created, since the port and the path of the reverse file come from it.
 */
#include "tandrix/TandrixLoader.h"

#include "httpcache/ReverseCachingProxyHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "support/TempDir.h"
#include "tandrix/TandrixContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using tandrix::TandrixLoader;

namespace {

// Keeps the chain's order, so a comparison with a vector also fails on a moved or an added
// handler.
std::vector<std::string> handlerNames(const std::shared_ptr<httpserver::HttpContext>& context) {
    std::vector<std::string> names;
    for (const auto& h : context->getHandlers()) names.push_back(h->getName());
    return names;
}

}  // namespace

TEST(TandrixLoaderPeerServer, ThePeerContextServesStoredContentBehindItsGate) {
    TandrixLoader loader;
    loader.parseCommandLine({"-p", "0"});
    auto server = loader.createN2rServer(std::make_shared<tandrix::TandrixContext>());
    auto context = server->getContext("/uri-res");
    ASSERT_TRUE(context);
    EXPECT_EQ(handlerNames(context),
              (std::vector<std::string>{"ExternalOnlyAccessHandler", "UriToResourceHandler", "NotFoundHandler"}));
}

TEST(TandrixLoaderPeerServer, ReverseModesRootHoldsOnlyTheGateTheScriptAndTheReverseProxy) {
    testsupport::TempDir dir("loader-reverse");
    const std::string p = "belmoor.httpcache.reverse.";
    const auto config = dir.write("reverse.properties",
                                  p + "1=www\n" + p + "www.proxyHost=localhost\n" + p + "www.targetHost=127.0.0.1\n" +
                                      p + "www.http.targetPort=8080\n" + p + "www.https.targetPort=8443\n" + p +
                                      "3=img\n" + p + "img.proxyHost=127.0.0.1\n" + p + "img.targetHost=127.0.0.1\n" +
                                      p + "img.http.targetPort=8081\n" + p + "img.https.targetPort=8444\n");
    TandrixLoader loader;
    loader.parseCommandLine({"-p", "0", "-r", config.string()});
    auto server = loader.createHttpServer(std::make_shared<tandrix::TandrixContext>());
    auto root = server->getContext("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(handlerNames(root), (std::vector<std::string>{"ProtectedAccessHandler", "ProxyPacHandler",
                                                             "ReverseCachingProxyHandler"}));
    // The list above puts the reverse proxy last, so back() is the handler wanted here.
    auto reverse = std::dynamic_pointer_cast<httpcache::ReverseCachingProxyHandler>(root->getHandlers().back());
    ASSERT_TRUE(reverse);
    // Mappings 1 and 3: only the first.
    ASSERT_EQ(reverse->getHostMap().size(), 1u);
    // The key is the mapping's proxyHost; the target joins targetHost with the http port, 8080,
    // not the https port, 8443.
    EXPECT_EQ(reverse->getHostMap().at("localhost").authority(), "127.0.0.1:8080");
    EXPECT_EQ(reverse->getVia(), "Korvane 4.2.0");
}
