// The strategy document through the cache connection: requests served by
// the cache with the engine's strategy selector and source manager over a
// loopback origin.

#include "../PolicyDocuments.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/StandardVerifierFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using durovoveziz::DurovoVezizConnection;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::OriginResource;
using testsupport::TestOrigin;

namespace {

// The configuration ties URLs ending in .mov to strategy "fast", which asks for four authority
// sources. Other URLs match nothing here and fall to the default strategy.
const char* EXAMPLE =
    "<StrategySelector><DownloadStrategies><DownloadStrategy id=\"fast\">"
    "<DefaultAcceleratorSourceFactory authorities=\"4\"/><DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/>"
    "</DownloadStrategy></DownloadStrategies><StrategyConfigurations>"
    "<StrategyConfiguration id=\"movies\" strategy=\"fast\"><RequestMatcher><UriMatch>\\.mov$</UriMatch>"
    "</RequestMatcher></StrategyConfiguration></StrategyConfigurations></StrategySelector>";

// Noise-like bytes from a fixed start value: each run gets the same data, and a range written to
// the wrong place shows up in the comparison. The start value must not be zero, because the shifts
// and XORs would then yield only zeros.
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

// A test calls start() itself, since the fixture does no set-up on its own; fetch() needs the
// context that start() makes.
class StrategyCacheTest : public ::testing::Test {
protected:
    void start(bool withDocument) {
        // A static switch that holds for the whole process, which is why TearDown() turns it on
        // again.
        platform::HttpURLConnection::setFollowRedirects(false);
        context = std::make_shared<tandrix::TandrixContext>();
        context->setBaseDir(dir.path());
        context->setNumConnections(1);
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>());
        auto standard = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
        standard->setId("default");
        // The same throttle factory goes to the default strategy and to its source factory, so
        // both draw on one set of throttles.
        auto throttles = std::make_shared<tandrix::DefaultThrottleFactory>(context->getParameterContext());
        standard->setThrottleFactory(throttles);
        standard->setVerifierFactory(std::make_shared<tandrix::StandardVerifierFactory>());
        standard->setSourceFactory(std::make_shared<tandrix::DefaultTandrixSourceFactory>(
            throttles, nullptr, nullptr, context->getParameterContext(), 1));
        auto document = withDocument ? testsupport::parsePolicy(EXAMPLE) : nullptr;
        context->setStrategySelectorBuilder(std::make_shared<tandrix::strategy::StrategySelectorBuilderImpl>(
            [document]() -> tandrix::strategy::StrategySelectorBuilderImpl::Document {
                // Without a document the loader fails the way an unreachable document would,
                // leaving the builder with the standard strategy.
                if (!document) throw platform::IOException("Failed to load the strategy document");
                return document;
            },
            standard, nullptr, nullptr, context, tandrix::strategy::StrategySelectorBuilderImpl::Options{}));
        context->setSourceManager(std::make_shared<tandrix::TandrixSourceManager>(context));
        context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        // Runs last, once the directory, the strategy builder, the source manager and the cache
        // rules are all set.
        context->init();
    }
    void TearDown() override {
        // Stays null if the test ended before start() made a context.
        if (!context) return;
        // Gives downloads still going in the file store up to ten seconds to end before the
        // shutdown. The result is not checked, so the shutdown follows in either case.
        if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
            testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
        context->shutdown();
        // The builder and the source manager were made with a shared pointer to the context that
        // holds them; dropping both here keeps such a circle from holding the context alive.
        context->setStrategySelectorBuilder(nullptr);
        context->setSourceManager(nullptr);
        platform::HttpURLConnection::setFollowRedirects(true);
    }

    // Reads a URL through the cache to its end and returns the status with the body. A connection
    // of another type makes the cast throw, which fails the test.
    std::pair<int32_t, std::string> fetch(const std::string& url) {
        auto opened = DurovoVezizConnection::createUrl(context, url).openConnection();
        auto& conn = dynamic_cast<DurovoVezizConnection&>(*opened);
        conn.connect();
        const int32_t code = conn.getResponseCode();
        std::string body;
        auto in = conn.getInputStream();
        uint8_t buf[65536];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
        in->close();
        return {code, body};
    }

    // Declared first and so removed last, after the context that uses it as its base directory.
    testsupport::TempDir dir;
    TestOrigin origin;
    std::shared_ptr<tandrix::TandrixContext> context;
};

}  // namespace

TEST_F(StrategyCacheTest, TheExampleDocumentsMovieIsServedByteExactOverFourAuthoritySources) {
    start(true);
    const std::string data = content(1024 * 1024);
    const auto resource = OriginResource::of(data);
    origin.put("/clip.mov", resource);
    origin.putContent("/clip.mpg", data);
    // The first answer breaks off early, so the rest is shared out.
    origin.setHandler("/clip.mov", [resource](const OriginRequest& r) -> std::optional<OriginReply> {
        // For later requests the handler declines, and the origin answers with the resource put at
        // the path above.
        if (r.number != 1) return std::nullopt;
        auto reply = TestOrigin::replyFor(r, resource);
        // Only 65536 bytes of the 1048576 go out, so most of the file is left for further
        // requests.
        reply.faults.closeAfterBytes = 65536;
        return reply;
    });
    // These two checks tell the strategies apart; the byte comparisons below would hold under
    // either.
    EXPECT_EQ(context->getStrategySelector()->select(origin.url("/clip.mov"), nullptr)->getId(), "fast");
    EXPECT_EQ(context->getStrategySelector()->select(origin.url("/clip.mpg"), nullptr)->getId(), "default");
    auto movie = fetch(origin.url("/clip.mov"));
    EXPECT_EQ(movie.first, 200);
    // Compared inside EXPECT_TRUE, so a failure prints the size and not a megabyte of binary data.
    EXPECT_TRUE(movie.second == data) << "the movie differs (" << movie.second.size() << " bytes)";
    auto other = fetch(origin.url("/clip.mpg"));
    EXPECT_EQ(other.first, 200);
    EXPECT_TRUE(other.second == data) << "the other file differs (" << other.second.size() << " bytes)";
}
