// The strategy document's strategies at work, one layer below the cache
// connection: the selector picks the strategy, the source manager makes the
// sources through its source factory, and a client downloads over loopback
// origins with the strategy's verifiers and throttles.

#include "../PolicyDocuments.h"
#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/Source.h"
#include "durovoveziz/VerifierFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/ThrottleFactory.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "platform/InputStream.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultAcceleratorVerifierFactory.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"
#include "throttle/ThrottleHttpURLConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>

using kelvrautil::DataSourceType;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using testsupport::TestOrigin;

namespace {

// The Part's example: strategy "fast" for URLs ending in .mov.
std::string exampleDocument() {
    // The two counts are what the tests below rely on: four authority sources and two mirror
    // sources for each .mov URL.
    return "<StrategySelector><DownloadStrategies><DownloadStrategy id=\"fast\">"
           "<DefaultAcceleratorSourceFactory authorities=\"4\" vrellMirrors=\"2\"/>"
           "<DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/></DownloadStrategy></DownloadStrategies>"
           "<StrategyConfigurations><StrategyConfiguration id=\"movies\" strategy=\"fast\"><RequestMatcher>"
           "<UriMatch>\\.mov$</UriMatch></RequestMatcher></StrategyConfiguration></StrategyConfigurations>"
           "</StrategySelector>";
}

// The start value is fixed, so two calls with the same size give the same bytes. It must stay
// non-zero: zero would never change under these steps.
std::string content(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// Wires up the selector, the strategies and the source manager without a cache, so the tests take
// sources from the manager and feed a client themselves.
struct Engine {
    TestOrigin authority;
    // Reached through the mirror rule below, which swaps the authority's address for this one and
    // keeps the path. The authority's address is used inside a regular expression, so its dots are
    // escaped to match only dots.
    TestOrigin mirror;
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    std::shared_ptr<tandrix::strategy::StrategySelectorBuilderImpl> builder;
    std::shared_ptr<tandrix::TandrixSourceManager> manager;

    explicit Engine(bool withDocument) {
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>());
        // The mirror of every .mov of the authority is the same path on the
        // mirror origin.
        auto mirrors = std::make_shared<tandrix::supplemental::VrellMirrorBuilder>(testsupport::FixedPolicyLoader::of(
            "<mirrors><content-group uri-selector=\"\\.mov$\"><replace regex=\"^" +
            std::regex_replace(authority.url("/"), std::regex("\\."), "\\.") + "\" replacement=\"" + mirror.url("/") +
            "\"/></content-group></mirrors>"));
        auto standard = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
        standard->setId("default");
        auto throttles = std::make_shared<tandrix::DefaultThrottleFactory>(context->getParameterContext());
        standard->setThrottleFactory(throttles);
        standard->setVerifierFactory(std::make_shared<tandrix::DefaultAcceleratorVerifierFactory>());
        // The default strategy's source factory gets the mirror builder directly; for strategies
        // from the document the same builder is handed to the selector builder.
        standard->setSourceFactory(std::make_shared<tandrix::DefaultTandrixSourceFactory>(
            throttles, mirrors, nullptr, context->getParameterContext(), 1));
        auto document = withDocument ? testsupport::parsePolicy(exampleDocument()) : nullptr;
        builder = std::make_shared<tandrix::strategy::StrategySelectorBuilderImpl>(
            [document]() -> tandrix::strategy::StrategySelectorBuilderImpl::Document {
                // Acts as a document that cannot be loaded; the selector then has only the
                // standard strategy to give.
                if (!document) throw platform::IOException("Failed to load the strategy document");
                return document;
            },
            standard, nullptr, mirrors, context, tandrix::strategy::StrategySelectorBuilderImpl::Options{});
        context->setStrategySelectorBuilder(builder);
        // Kept here and not set on the context: the tests call this manager directly.
        manager = std::make_shared<tandrix::TandrixSourceManager>(context);
    }
    // The context holds the builder, and the builder was given the context; letting go of it here
    // keeps the two from holding each other alive.
    ~Engine() { context->setStrategySelectorBuilder(nullptr); }

    // Asks the manager as a request for this URL would; the type decides whether authority or
    // mirror sources come back.
    std::vector<std::shared_ptr<durovoveziz::Source>> sources(const std::string& uri, const DataSourceType& type) {
        durovoveziz::DurovoVezizUrlContextImpl c(uri, platform::URL(uri), nullptr, nullptr, type);
        return manager->sourcesFor(uri, c);
    }
};

}  // namespace

TEST(StrategyDownload, TheExampleDocumentsMovieDownloadHasFourAuthoritySourcesAndIsByteExact) {
    Engine engine(true);
    const std::string data = content(1024 * 1024);
    const auto resource = OriginResource::of(data);
    engine.authority.put("/clip.mov", resource);
    engine.authority.putContent("/clip.mpg", data);
    // The first answer, which has to carry the whole file while its size is
    // not known, breaks off early, so the rest is shared out among the copies.
    engine.authority.setHandler("/clip.mov", [resource](const OriginRequest& r) -> std::optional<OriginReply> {
        // Only request number 1 gets the faulty reply; for the others the origin falls back to the
        // resource put above.
        if (r.number != 1) return std::nullopt;
        auto reply = TestOrigin::replyFor(r, resource);
        reply.faults.closeAfterBytes = 65536;
        return reply;
    });
    // At 256 KiB a second for each connection, a single one would need about four seconds for the
    // megabyte, so there is time for the other sources to take a share.
    engine.authority.setConnectionRate(256 * 1024);

    auto selector = engine.context->getStrategySelector();
    const std::string movie = engine.authority.url("/clip.mov");
    EXPECT_EQ(selector->select(movie, nullptr)->getId(), "fast");
    EXPECT_EQ(selector->select(engine.authority.url("/clip.mpg"), nullptr)->getId(), "default");

    auto sources = engine.sources(movie, DataSourceType::AUTHORITY);
    ASSERT_EQ(sources.size(), 4u);
    // A copy differs from the first source only by a numbered fragment; the fourth, at index 3,
    // ends in #4.
    EXPECT_EQ(sources[3]->getUri(), movie + "#4");
    auto strategy = selector->select(movie, nullptr);
    const platform::URL authorityUrl(movie);
    auto client = kelvra::KelvraClient::getInstance();
    // Both verifiers come from the chosen strategy and are set before the stream is opened.
    client->setHeaderVerifier(strategy->getVerifierFactory()->createHeaderVerifier(authorityUrl, nullptr, nullptr));
    client->setContentVerifier(strategy->getVerifierFactory()->createContentVerifier(authorityUrl, nullptr, nullptr));
    client->setProperty(kelvra::KelvraContext::RETRY_INTERVAL, "50");
    // The first source goes to the client directly. The manager then adds the other three, with
    // the first given as the source they belong to.
    client->addSource(sources[0]->getUrl());
    engine.manager->addSources(sources[0], nullptr, {sources.begin() + 1, sources.end()}, client);
    auto in = client->openStream();
    // Reads on a thread of its own, so that a download that hangs can be given up after the wait
    // below.
    auto reading = std::async(std::launch::async, [in] {
        std::string bytes;
        std::vector<uint8_t> buffer(65536);
        // Ends on a negative count, the end of the stream; a read of zero bytes goes on.
        for (int32_t n; (n = in->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()))) >= 0;)
            bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        in->close();
        return bytes;
    });
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the download did not end";
        // Closing the client is meant to end the blocked read; otherwise the get() below would
        // wait without limit.
        client->close();
    }
    // A plain truth check, so a mismatch does not print the whole file.
    EXPECT_TRUE(reading.get() == data) << "the file differs";
    client->finishDownload();
    client->close();
    // The copies are sources of their own (each holds one request at a
    // time), so the authority served the file over several connections; no
    // request names a copy's fragment.
    std::set<uint64_t> connections;
    for (const auto& r : engine.authority.requests()) {
        // The #4 and its like stay inside the engine: each request names the bare path.
        EXPECT_EQ(r.target, "/clip.mov");
        // A set, so a connection that carries several requests counts once.
        connections.insert(r.connection);
    }
    EXPECT_GE(connections.size(), 2u);
}

// The .mov rule comes with the document, so without one both paths get the same strategy, and the
// movie has one authority source where "fast" would give four.
TEST(StrategyDownload, WithoutADocumentEveryRequestGetsTheDefault) {
    Engine engine(false);
    auto selector = engine.context->getStrategySelector();
    for (const auto* path : {"/clip.mov", "/clip.mpg"})
        EXPECT_EQ(selector->select(engine.authority.url(path), nullptr)->getId(), "default");
    EXPECT_EQ(engine.sources(engine.authority.url("/clip.mov"), DataSourceType::AUTHORITY).size(), 1u);
}

TEST(StrategyDownload, EveryConnectionOfAFastDownloadSharesOneThrottleOfItsGoal) {
    Engine engine(true);
    const std::string movie = engine.authority.url("/clip.mov");
    // Registered under the movie's URL before its sources are asked for, so the goal is known when
    // they are made.
    engine.context->getParameterContext()->addParams(movie, {{"goalkbps", {"800"}}});
    std::vector<std::shared_ptr<durovoveziz::Source>> all = engine.sources(movie, DataSourceType::AUTHORITY);
    for (const auto& s : engine.sources(movie, DataSourceType::VRELL_MIRROR)) all.push_back(s);
    // A second request of the same download asks again.
    for (const auto& s : engine.sources(movie, DataSourceType::VRELL_MIRROR)) all.push_back(s);
    // Four authority sources, two mirrors, and two mirrors again from the repeated request.
    ASSERT_EQ(all.size(), 4u + 2u + 2u);
    std::shared_ptr<throttle::Throttle> shared;
    for (const auto& s : all) {
        // The cast gives null for a connection without throttling. Nothing is read from these
        // connections; they are only asked for their throttle.
        auto connection = std::dynamic_pointer_cast<throttle::ThrottleHttpURLConnection>(s->getUrl().openConnection());
        ASSERT_TRUE(connection) << s->getUri();
        if (!shared) shared = connection->getThrottle();
        // Compares the object, not its rate: two throttles of the same rate would each let the
        // full goal through and so double it.
        EXPECT_EQ(connection->getThrottle(), shared) << s->getUri();
    }
    // If every connection returned a null throttle, the comparisons above would all hold, so this
    // check is needed before the rate is read.
    ASSERT_TRUE(shared);
    // The goal of 800 divided by eight, from bits to bytes.
    EXPECT_DOUBLE_EQ(shared->getMaxRate(), 100.0);
}
