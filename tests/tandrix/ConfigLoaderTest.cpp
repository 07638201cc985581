/*
 * Runs two loaders of an XML policy document against a local origin whose content the tests swap
 * while the loader is alive. The plain loader fetches in the caller's thread, keeps the parsed
 * document and lets a timer task replace it; the lazy one answers with none at first and fetches
 * on a thread of its own. Fetch counts, document pointers and captured log lines show when a fetch
 * happened and whether it replaced the document. Delays are shrunk to milliseconds, and results of
 * background work are polled for instead of slept for.
 */
#include "tandrix/ConfigLoader.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "tandrix/LazyConfigLoader.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <atomic>

using tandrix::ConfigLoader;
using tandrix::LazyConfigLoader;
using testsupport::OriginReply;
using testsupport::TestOrigin;

namespace {

const char* POLICY =
    "<?xml version=\"1.0\"?>\n<policy><pattern>http://a.example/.*</pattern><pattern>http://b.example/.*</pattern></policy>";

// Delays in milliseconds, on a timer of the test's own.
ConfigLoader::Options quick(int64_t reload = 60000, int64_t retry = 300) {
    ConfigLoader::Options o;
    o.reloadDelay = reload;
    o.retryDelay = retry;
    // A "second" of one millisecond turns a retry delay of 300 into 300 ms, while the loader's log
    // text still speaks of 300 seconds.
    o.secondMillis = 1;
    o.timer = std::make_shared<util::NameableTimer>("Test ConfigLoader Timer");
    return o;
}

// Texts come in document order. The document is dereferenced unchecked, so callers need one that
// has been loaded.
std::vector<std::string> patterns(const ConfigLoader::Document& doc) {
    std::vector<std::string> out;
    for (const auto& p : doc->getChildren("pattern")) out.push_back(p->getText());
    return out;
}

}  // namespace

TEST(ConfigLoader, FetchesOnceKeepsTheDocumentAndRefreshesOnItsSchedule) {
    TestOrigin origin;
    origin.putContent("/policy.xml", POLICY, "text/xml");
    auto loader = ConfigLoader::create(platform::URL(origin.url("/policy.xml")), nullptr, quick(200));
    auto doc = loader->getConfig();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->getName(), "policy");
    EXPECT_EQ(patterns(doc), (std::vector<std::string>{"http://a.example/.*", "http://b.example/.*"}));
    // The same pointer and a request count still at one show that the second call was answered
    // from the kept document.
    EXPECT_EQ(loader->getConfig(), doc);
    EXPECT_EQ(origin.requestCount(), 1u);
    // The refresh task fetches again and replaces the document.
    origin.putContent("/policy.xml", "<policy><pattern>http://c.example/</pattern></policy>", "text/xml");
    // The old policy has two patterns and the new one has one, so a size of 1 can only come from
    // the replacement. Nothing here asks for a fetch; the 200 ms refresh has to do it.
    ASSERT_TRUE(testsupport::eventually([&] { return patterns(loader->getDocument()).size() == 1; }));
}

// The same fault is treated in two ways: with no document yet, the caller gets the exception; once
// one is held, a failed refresh is only logged and the document stays.
TEST(ConfigLoader, FailuresReachTheCallerAndABadRefreshKeepsTheOldDocument) {
    TestOrigin origin;
    const std::string url = origin.url("/policy.xml");
    origin.putContent("/policy.xml", "<policy><unclosed></policy>", "text/xml");
    auto loader = ConfigLoader::create(platform::URL(url), nullptr, quick(100));
    EXPECT_EQ(testsupport::messageOf([&] { loader->getConfig(); }), "Error parsing: " + url);
    // A failed load is not remembered: the same loader fails differently once the page is gone,
    // then succeeds when it is back.
    origin.remove("/policy.xml");
    EXPECT_THROW(loader->getConfig(), platform::IOException);
    origin.putContent("/policy.xml", POLICY, "text/xml");
    auto doc = loader->getConfig();
    ASSERT_TRUE(doc);
    // Set up after the good load, so the captured errors can only come from the refresh that meets
    // the broken text.
    testsupport::LogCapture errors("com.ravazivadazizod.tandrix.ConfigLoader", log4cxx::Level::ERROR_INT);
    origin.putContent("/policy.xml", "not xml at all", "text/xml");
    ASSERT_TRUE(testsupport::eventually([&] { return !errors.lines().empty(); }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(errors.lines()[0].rfind("Error loading config url: " + url, 0), 0u) << errors.lines()[0];
    EXPECT_EQ(loader->getDocument(), doc);
}

TEST(ConfigLoader, ExternalEntitiesFetchNothingAndEntityBombsStayBounded) {
    TestOrigin origin;
    origin.putContent("/secret", "SECRET", "text/plain");
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE p [<!ENTITY e SYSTEM \"" + origin.url("/secret") +
                                 "\">]>\n<p>&e;</p>";
    origin.putContent("/external.xml", external, "text/xml");
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity from b to k holds ten references to the one before. With a at 10 characters, b
    // expands to 100, c to 1000 and k to 10 to the power of 11, from a source of well under a
    // thousand bytes.
    for (char c = 'b'; c <= 'k'; ++c) {
        bomb += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) bomb += std::string("&") + static_cast<char>(c - 1) + ";";
        bomb += "\">";
    }
    bomb += "]>\n<b>&k;</b>";
    origin.putContent("/bomb.xml", bomb, "text/xml");
    // The text alone fills the limit, and the two tags add 7 bytes, so the document is just over
    // it.
    origin.putContent("/huge.xml", "<p>" + std::string(ConfigLoader::MAX_DOCUMENT_BYTES, 'x') + "</p>", "text/xml");

    auto loader = ConfigLoader::create(platform::URL(origin.url("/external.xml")), nullptr, quick());
    // Two outcomes pass: a document without the entity's content, or a parse error. The request
    // list below rules out a fetch in either case.
    try {
        auto doc = loader->fetchConfig();
        EXPECT_EQ(doc->getText().find("SECRET"), std::string::npos);
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Error parsing: " + origin.url("/external.xml"));
    }
    for (const auto& r : origin.requests()) EXPECT_NE(r.target, "/secret");

    auto bombLoader = ConfigLoader::create(platform::URL(origin.url("/bomb.xml")), nullptr, quick());
    // Refusing the document is fine too; if it is accepted, its text has to stay below 100000
    // characters.
    try {
        auto doc = bombLoader->fetchConfig();
        EXPECT_LT(doc->getText().size(), 100000u);
    } catch (const platform::IOException&) {
    }
    auto hugeLoader = ConfigLoader::create(platform::URL(origin.url("/huge.xml")), nullptr, quick());
    EXPECT_EQ(testsupport::messageOf([&] { hugeLoader->fetchConfig(); }), "Error parsing: " + origin.url("/huge.xml"));
}

TEST(LazyConfigLoader, ReturnsNoneStartsOneThreadAndRetriesUntilTheServerAnswers) {
    TestOrigin origin;
    // Atomic because the origin's handler reads it while the test thread changes it. While it is
    // false the handler answers 503; afterwards an empty result lets the stored policy be served.
    std::atomic<bool> up{false};
    origin.putContent("/policy.xml", POLICY, "text/xml");
    origin.setHandler("/policy.xml", [&](const testsupport::OriginRequest&) -> std::optional<OriginReply> {
        if (!up.load()) return OriginReply::withStatus(503);
        return std::nullopt;
    });
    const std::string url = origin.url("/policy.xml");
    auto logger = platform::Logging::getLogger("com.ravazivadazizod.tandrix.LazyConfigLoader");
    // The success message is logged at INFO, so the level is lowered for this test. Setting it to
    // null at the end makes the logger inherit its level again.
    logger->setLevel(log4cxx::Level::getInfo());
    testsupport::LogCapture errors("com.ravazivadazizod.tandrix.LazyConfigLoader", log4cxx::Level::ERROR_INT);
    testsupport::LogCapture infos("com.ravazivadazizod.tandrix.LazyConfigLoader", log4cxx::Level::INFO_INT);
    // Retries come after 300 ms, but a reload only after 600000 ms, so no second fetch is due
    // while the test runs.
    auto loader = LazyConfigLoader::create(url, nullptr, quick(600000, 300));
    EXPECT_FALSE(loader->getConfig());
    auto thread = loader->getLoaderThread();
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->getName(), "Loader-" + url);
    // A second call during the outage again returns none and finds the running thread, rather than
    // starting another.
    EXPECT_FALSE(loader->getConfig());
    EXPECT_EQ(loader->getLoaderThread(), thread);
    ASSERT_TRUE(testsupport::eventually([&] { return !errors.lines().empty(); }));
    EXPECT_EQ(errors.lines()[0].rfind("Error loading config url: " + url + ".  Retry in 300 seconds.", 0), 0u)
        << errors.lines()[0];
    up = true;
    ASSERT_TRUE(testsupport::eventually([&] { return loader->getConfig() != nullptr; }));
    // Waited for separately, because seeing the document does not prove that the log line has been
    // written yet.
    ASSERT_TRUE(testsupport::eventually([&] { return !infos.lines().empty(); }));
    EXPECT_EQ(infos.lines()[0], "Loaded lookup " + url);
    EXPECT_EQ(patterns(loader->getConfig()).size(), 2u);
    // The next fetch waits for the reload delay: nothing more is asked for.
    const size_t asked = origin.requestCount();
    // Dropping the test's reference has to end the thread early: it joins within 10 seconds
    // although its reload delay is 600. The thread's own pointer was kept above so that it can
    // still be joined.
    loader.reset();
    EXPECT_TRUE(thread->join(10000));
    EXPECT_EQ(origin.requestCount(), asked);
    logger->setLevel(nullptr);
}
