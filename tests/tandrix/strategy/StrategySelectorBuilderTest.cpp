/*
 * Drives StrategySelectorBuilderImpl with small XML documents: string helpers assemble them, a
 * parser turns them into a Document, a loader callback hands that to the builder, and the selector
 * that comes back is asked for strategies by URI and headers. Tests built on Fixture set its
 * document, clock or failure switch first and then ask the builder for a selector, because the
 * loader and clock callbacks read those fields at call time. The tests on reentry and stalled
 * fetches bring their own loaders, since there the loader itself has to call back or block.
 * Rejected elements are observed twice, through the patterns left in the selector and through the
 * lines captured from the builder's logger.
 */
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"

#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "kelvrautil/DataSourceType.h"
#include "net/HttpHeadersImpl.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "support/LogCapture.h"
#include "tandrix/DefaultAcceleratorVerifierFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/NopThrottleFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/MirrorlessSourceFactory.h"
#include "tandrix/strategy/RequestMatcherImpl.h"
#include "tandrix/strategy/StrategySelectorImpl.h"
#include "thex/XmlEventParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using durovoveziz::strategy::DownloadStrategy;
using durovoveziz::strategy::StrategySelector;
using kelvrautil::DataSourceType;
using tandrix::strategy::MirrorlessSourceFactory;
using tandrix::strategy::StrategySelectorBuilderImpl;
using testing::HasSubstr;

namespace {

// Must equal the name the builder logs under. With a different name the captures would stay empty,
// and the checks that expect no error lines would pass without proving anything.
const char* BUILDER_LOGGER = "com.ravazivadazizod.tandrix.strategy.StrategySelectorBuilderImpl";

StrategySelectorBuilderImpl::Document parse(const std::string& xml) {
    platform::ByteArrayInputStream in(xml);
    return thex::XmlEventParser().parseDocument(in);
}

// A strategy element: source, verifier and throttle factory elements.
std::string strategy(const std::string& id, const std::string& factories) {
    // Nothing is escaped or checked here, so a test can pass too few factories, unknown elements
    // or the wrong kind in a position and have them reach the builder unchanged.
    return "<DownloadStrategy id=\"" + id + "\">" + factories + "</DownloadStrategy>";
}

// The three elements stand in the order the builder expects: source, verifier, throttle. The
// multiplicity of 4 differs from the default of 8, so a test can tell that the attribute was
// applied.
const std::string MIRRORLESS_FAST =
    "<MirrorlessSourceFactory multiplicity=\"4\"/><DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/>";

std::string configuration(const std::string& id, const std::string& strategyId, const std::string& uriMatch,
                          const std::string& headerMatches = "") {
    // The URI pattern is pasted in as element text, so a pattern containing "<" or "&" would have
    // to be passed already escaped. Header matches are whole elements and land beside UriMatch
    // inside the RequestMatcher.
    return "<StrategyConfiguration id=\"" + id + "\" strategy=\"" + strategyId + "\"><RequestMatcher><UriMatch>" +
           uriMatch + "</UriMatch>" + headerMatches + "</RequestMatcher></StrategyConfiguration>";
}

std::string document(const std::string& strategies, const std::string& configurations) {
    // Both sections are written even when their contents are empty. Cases that need a section to
    // be absent spell out the XML themselves.
    return "<?xml version=\"1.0\"?><StrategySelector><DownloadStrategies>" + strategies +
           "</DownloadStrategies><StrategyConfigurations>" + configurations +
           "</StrategyConfigurations></StrategySelector>";
}

// An empty list still gives a non-null object, which is not the same as passing nullptr to select:
// with an empty object a header condition is evaluated and fails, with nullptr it is skipped.
std::shared_ptr<net::HttpHeaders> headers(std::vector<std::pair<std::string, std::string>> fields) {
    auto h = std::make_shared<net::HttpHeadersImpl>();
    for (auto& [name, value] : fields) h->addHeader(name, value);
    return h;
}

// The callbacks given to the builder capture this, so a Fixture has to stay where it was
// constructed; its atomic members already rule out copying and moving. The builder is declared
// last and is therefore destroyed first, while the fields its callbacks refer to still exist.
struct Fixture {
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    std::shared_ptr<tandrix::strategy::DownloadStrategyImpl> defaultStrategy =
        std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
    // What the loader returns on its next successful call. Replacing it is how a test plays a
    // refreshed document.
    StrategySelectorBuilderImpl::Document current;
    // Counts loader calls, failed ones included, since the increment comes before the throw.
    std::atomic<int> fetches{0};
    std::atomic<bool> failing{false};
    // Milliseconds, moved by hand. It stays at 0 unless a test sets it, so no test has to sleep
    // through a delay.
    int64_t clock = 0;
    std::unique_ptr<StrategySelectorBuilderImpl> builder;

    // The default delay of 300000 ms is five minutes; it matters once a fetch has failed.
    explicit Fixture(int64_t retryMillis = 300000) {
        // Needed by the throttle test, which adds URL parameters through this parameter context.
        context->setParameterContext(std::make_shared<tandrix::TandrixParameterContext>());
        defaultStrategy->setId("default");
        StrategySelectorBuilderImpl::Options options;
        options.retryMillis = retryMillis;
        options.clock = [this] { return clock; };
        builder = std::make_unique<StrategySelectorBuilderImpl>(
            [this]() -> StrategySelectorBuilderImpl::Document {
                ++fetches;
                // An exception is how the loader reports that there is no document; the builder is
                // expected to catch it and not pass it on to the caller.
                if (failing) throw platform::IOException("Failed to load http://policy.example/strategy.xml");
                return current;
            },
            defaultStrategy, nullptr, nullptr, context, options);
    }

    // Parses anew on each call, so passing the same text twice still yields two distinct
    // documents. The test on refreshed documents depends on that.
    std::shared_ptr<StrategySelector> selectorFor(const std::string& xml) {
        current = parse(xml);
        return builder->getStrategySelector();
    }
};

// Maps a null strategy to a printable word, so a failed comparison shows "null" where a
// dereference would crash the test run.
std::string idOf(const std::shared_ptr<DownloadStrategy>& s) { return s ? s->getId() : "null"; }

}  // namespace

TEST(StrategySelectorBuilder, ExampleDocumentSelectsByUriAndHeaderAndFallsBackOnDefault) {
    Fixture f;
    // Sources wait for the authority no longer than the download waits for
    // its headers.
    f.context->setProperty("durovoveziz.headerTimeout", "1234");
    // Both strategies are made of the same factories, so the id is what tells which configuration
    // matched.
    auto selector = f.selectorFor(document(
        strategy("fast", MIRRORLESS_FAST) + strategy("quick", MIRRORLESS_FAST),
        configuration("movies", "fast", "\\.mov$") +
            configuration("qt", "quick", "\\.qt$", "<HeaderMatch header=\"User-Agent\">QuickTime</HeaderMatch>")));
    auto fast = selector->select("http://a.example/clip.mov", headers({}));
    EXPECT_EQ(idOf(fast), "fast");
    auto factory = fast->getSourceFactory();
    // ASSERT and not EXPECT, because the checks that follow are pointless if the element produced
    // some other factory; the same goes for the verifier cast, whose result is dereferenced.
    ASSERT_TRUE(std::dynamic_pointer_cast<MirrorlessSourceFactory>(factory));
    EXPECT_EQ(factory->getMultiplicity(DataSourceType::AUTHORITY), 4);
    auto verifiers = std::dynamic_pointer_cast<tandrix::DefaultAcceleratorVerifierFactory>(fast->getVerifierFactory());
    ASSERT_TRUE(verifiers);
    // The verifier factory has no attribute in the document, so 1234 can only have come from the
    // property set on the context before the selector was built.
    EXPECT_EQ(verifiers->getHeaderTimeoutMillis(), 1234);
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::DefaultThrottleFactory>(fast->getThrottleFactory()));

    // Each row is one select call. The patterns are searched for within the text and need not
    // cover it: "\.mov$" accepts a full URL ending in .mov, and "QuickTime" is found inside "Apple
    // QuickTime/7". A query string moves the end of the URI, so "clip.mov?x=1" falls through to
    // the default.
    struct Case {
        std::string uri;
        std::shared_ptr<net::HttpHeaders> headers;
        std::string expected;
    } cases[] = {
        {"http://a.example/clip.mov", nullptr, "fast"},
        {"http://a.example/clip.mov?x=1", nullptr, "default"},  // "$" holds at the end only
        {"http://a.example/clip.mpg", nullptr, "default"},
        {"http://a.example/clip.qt", headers({{"User-Agent", "Apple QuickTime/7"}}), "quick"},
        {"http://a.example/clip.qt", headers({{"User-Agent", "Mozilla/5.0"}}), "default"},
        {"http://a.example/clip.qt", headers({}), "default"},
        // Without request headers the header conditions are not looked at.
        {"http://a.example/clip.qt", nullptr, "quick"},
    };
    for (const auto& c : cases) EXPECT_EQ(idOf(selector->select(c.uri, c.headers)), c.expected) << c.uri;
    EXPECT_EQ(idOf(selector->selectDefault()), "default");
    // The patterns are listed in document order, as written and without their header conditions.
    EXPECT_EQ(selector->getUriMatchPatterns(), (std::vector<std::string>{"\\.mov$", "\\.qt$"}));
}

TEST(StrategySelectorBuilder, WithoutADocumentEveryRequestGetsTheDefaultAndTheFetchWaitsForTheRetryDelay) {
    Fixture f(300000);
    f.failing = true;
    // Has to exist before the first getStrategySelector call, or the line logged by the failing
    // fetch would be missed.
    testsupport::LogCapture errors(BUILDER_LOGGER, log4cxx::Level::ERROR_INT);
    // The fetch fails at clock 0, which starts the retry delay. The caller still gets a usable
    // selector, one with no patterns that answers with the default strategy.
    auto selector = f.builder->getStrategySelector();
    EXPECT_EQ(idOf(selector->select("http://a.example/clip.mov", nullptr)), "default");
    EXPECT_TRUE(selector->getUriMatchPatterns().empty());
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_THAT(errors.lines()[0], HasSubstr("Error loading configuration, resorting to defaults."));
    // Requests within the retry delay do not fetch again.
    f.clock = 299999;
    // 299999 ms after the failure is one short of the delay, so all five calls must return the
    // very same selector object without calling the loader.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.builder->getStrategySelector(), selector);
    EXPECT_EQ(f.fetches.load(), 1);
    // Once it has passed, the next request fetches; the document now applies.
    f.clock = 300000;
    // The loader recovers at the exact moment the delay ends: 300000 - 0 is no longer less than
    // 300000, so the boundary itself counts as passed.
    f.failing = false;
    f.current = parse(document(strategy("fast", MIRRORLESS_FAST), configuration("m", "fast", "\\.mov$")));
    EXPECT_EQ(idOf(f.builder->getStrategySelector()->select("http://a.example/clip.mov", nullptr)), "fast");
    EXPECT_EQ(f.fetches.load(), 2);
}

TEST(StrategySelectorBuilder, OneSelectorPerDocumentSoADownloadsSourcesShareOneThrottle) {
    Fixture f;
    auto xml = document(strategy("fast", MIRRORLESS_FAST), configuration("m", "fast", "\\.mov$"));
    auto first = f.selectorFor(xml);
    // The clock has not moved and the loader returns the same document, so the builder must
    // recognise it and hand back the existing selector. Building again would create new factories,
    // and with them separate throttles.
    auto again = f.builder->getStrategySelector();
    EXPECT_EQ(first, again);
    EXPECT_EQ(f.builder->getBuildCount(), 1);
    // goalkbps 800 on the URL: every connection that asks the strategy's
    // throttle factory of either call gets the one throttle of 100 bytes/ms.
    const std::string uri = "http://a.example/clip.mov";
    // The rate works out as 800 kbit/s = 800000 bits/s = 100000 bytes/s, which is 100 bytes per
    // millisecond. The parameter is added before either throttle is requested.
    f.context->getParameterContext()->addParams(uri, {{"goalkbps", {"800"}}});
    auto a = first->select(uri, nullptr)->getThrottleFactory()->createDownloadThrottle(uri);
    auto b = again->select(uri, nullptr)->getThrottleFactory()->createDownloadThrottle(uri);
    ASSERT_TRUE(a);
    // Compares pointers, not rates: two throttles of 100 bytes/ms each would let the download run
    // at twice its goal.
    EXPECT_EQ(a, b);
    EXPECT_DOUBLE_EQ(a->getMaxRate(), 100.0);
    // A new document (the loader refreshed it) gives a new selector.
    auto refreshed = f.selectorFor(xml);
    // The text is identical but the document object is new, and that is enough for a rebuild. The
    // clock is still at 0, which also shows that the retry delay does not hold back refreshes
    // after a successful fetch.
    EXPECT_NE(refreshed, first);
    EXPECT_EQ(f.builder->getBuildCount(), 2);
}

TEST(StrategySelectorBuilder, TheDocumentsOwnFetchOnTheBuildingThreadGetsTheDefaultInsteadOfReenteringTheBuild) {
    auto context = std::make_shared<tandrix::TandrixContext>();
    auto defaultStrategy = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
    defaultStrategy->setId("default");
    // The loader reaches the builder through this pointer, which is set after construction. That
    // works as long as the constructor does not call the loader itself.
    StrategySelectorBuilderImpl* self = nullptr;
    std::shared_ptr<StrategySelector> nested;
    auto xml = parse(document(strategy("fast", MIRRORLESS_FAST), configuration("m", "fast", "\\.mov$")));
    StrategySelectorBuilderImpl builder(
        [&]() -> StrategySelectorBuilderImpl::Document {
            // The cache connection serving the document's fetch asks for a
            // selector on this same thread.
            nested = self->getStrategySelector();
            return xml;
        },
        defaultStrategy, nullptr, nullptr, context, {});
    self = &builder;
    auto selector = builder.getStrategySelector();
    ASSERT_TRUE(nested);
    EXPECT_EQ(idOf(nested->select("http://a.example/clip.mov", nullptr)), "default");
    // The outer call still completes with the real document; the default given to the nested call
    // must not be kept as its result.
    EXPECT_EQ(idOf(selector->select("http://a.example/clip.mov", nullptr)), "fast");
    // Another thread is not mistaken for the building one.
    std::shared_ptr<StrategySelector> other;
    // The check for the building thread must go by the current thread and must be over once the
    // build has ended. The same document then gives the cached selector, and the join makes it
    // safe to read the result here.
    std::thread([&] { other = builder.buildStrategySelector(xml); }).join();
    EXPECT_EQ(other, selector);
}

TEST(StrategySelectorBuilder, CallsWhileAnotherThreadFetchesGetTheLastSelectorAtOnce) {
    auto context = std::make_shared<tandrix::TandrixContext>();
    auto defaultStrategy = std::make_shared<tandrix::strategy::DownloadStrategyImpl>();
    defaultStrategy->setId("default");
    // Guards inFetch and release, the two flags that keep the test and the loader in step. The
    // document variable is changed only between fetches, after the previous fetcher has been
    // joined.
    std::mutex m;
    std::condition_variable cv;
    bool inFetch = false, release = false;
    StrategySelectorBuilderImpl::Document current =
        parse(document(strategy("fast", MIRRORLESS_FAST), configuration("m", "fast", "\\.mov$")));
    StrategySelectorBuilderImpl builder(
        [&]() -> StrategySelectorBuilderImpl::Document {
            // A policy server that holds the fetch until the test lets go.
            std::unique_lock<std::mutex> lock(m);
            // Tells the test that the fetch has really begun. Both sides wait on the same
            // condition variable with a predicate, so a wakeup meant for the other side does no
            // harm.
            inFetch = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            // Consumed here so that the next fetch stalls again and does not run straight through
            // on the old permission.
            release = false;
            return current;
        },
        defaultStrategy, nullptr, nullptr, context, {});
    // Starts a fetch on its own thread and returns once that thread is inside the loader. The
    // caller must then set release, notify and join; destroying or assigning over an unjoined
    // std::thread ends the program.
    auto stalledFetch = [&](std::shared_ptr<StrategySelector>& fetched) {
        std::thread fetcher([&] { fetched = builder.getStrategySelector(); });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return inFetch; });
            // Cleared for the next use; a leftover true would let a second stalledFetch return
            // before its fetch had started.
            inFetch = false;
        }
        return fetcher;
    };

    // Before any document: the default, while the first fetch is stuck.
    std::shared_ptr<StrategySelector> first;
    std::thread fetcher = stalledFetch(first);
    // Release is granted further down on this same thread, so a builder that waited for the
    // running fetch, or started another one, would hang here.
    auto meanwhile = builder.getStrategySelector();
    EXPECT_EQ(idOf(meanwhile->select("http://a.example/clip.mov", nullptr)), "default");
    EXPECT_TRUE(meanwhile->getUriMatchPatterns().empty());
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex so that the change cannot fall between the loader's predicate check
        // and its wait, where the notification would be lost.
        release = true;
    }
    cv.notify_all();
    fetcher.join();
    // The join has made the fetcher's result visible, and the thread that did the fetching gets
    // the new document's selector, not the interim default.
    EXPECT_EQ(idOf(first->select("http://a.example/clip.mov", nullptr)), "fast");

    // A later fetch that is stuck leaves the others with the document's.
    current = parse(document(strategy("fast", MIRRORLESS_FAST), configuration("m", "fast", "\\.qt$")));
    std::shared_ptr<StrategySelector> second;
    fetcher = stalledFetch(second);
    // Pointer equality: the fallback during a stalled refresh is the last selector built,
    // unchanged, and not the default selector from before the first document.
    EXPECT_EQ(builder.getStrategySelector(), first);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    fetcher.join();
    EXPECT_EQ(second->getUriMatchPatterns(), (std::vector<std::string>{"\\.qt$"}));
}

TEST(StrategySelectorBuilder, UnusableElementsAreLeftOutWithALineNamingThemAndTheRestApplies) {
    // Nearly all the faulty documents also carry this strategy and its configuration, so a case
    // shows both that the bad element is dropped and that its neighbour survives.
    const std::string good = strategy("good", MIRRORLESS_FAST);
    const std::string goodConfig = configuration("ok", "good", "\\.ok$");
    // The two log columns treat "" differently. An empty errorLine demands that no error line was
    // logged at all, while an empty warningLine leaves the warnings unchecked.
    struct Case {
        const char* name;
        std::string xml;
        const char* errorLine;    // in the builder's error lines, or ""
        const char* warningLine;  // in its warnings, or ""
        // The exact patterns expected to remain, in order. Empty means that nothing applied and
        // requests get the default.
        std::vector<std::string> patterns;
    } cases[] = {
        {"unknown strategy", document(good, goodConfig + configuration("lost", "nowhere", "\\.x$")), "",
         "Could not find named strategy 'nowhere' for strategy configuration 'lost'", {"\\.ok$"}},
        {"two factories", document(good + strategy("two", "<MirrorlessSourceFactory/><DefaultAcceleratorVerifierFactory/>"),
                                   goodConfig + configuration("c2", "two", "\\.two$")),
         "Caught exception while generating strategy", "Could not find named strategy 'two'", {"\\.ok$"}},
        {"unknown source", document(good + strategy("u", "<Foo/><DefaultAcceleratorVerifierFactory/><NopThrottleFactory/>"),
                                    goodConfig + configuration("cu", "u", "\\.u$")),
         "Can not determine type for factory Element 'Foo'", "Could not find named strategy 'u'", {"\\.ok$"}},
        {"unknown verifier", document(good + strategy("u", "<MirrorlessSourceFactory/><Foo/><NopThrottleFactory/>"),
                                      goodConfig + configuration("cu", "u", "\\.u$")),
         "Can not determine type for factory Element 'Foo'", "Could not find named strategy 'u'", {"\\.ok$"}},
        {"unknown throttle", document(good + strategy("u", "<MirrorlessSourceFactory/><DefaultAcceleratorVerifierFactory/><Foo/>"),
                                      goodConfig + configuration("cu", "u", "\\.u$")),
         "Can not determine type for factory Element 'Foo'", "Could not find named strategy 'u'", {"\\.ok$"}},
        {"wrong kind in a position",
         document(good + strategy("w", "<NopThrottleFactory/><DefaultAcceleratorVerifierFactory/><NopThrottleFactory/>"),
                  goodConfig + configuration("cw", "w", "\\.w$")),
         "Caught exception while generating strategy", "Could not find named strategy 'w'", {"\\.ok$"}},
        {"no RequestMatcher",
         document(good, "<StrategyConfiguration id=\"bare\" strategy=\"good\"/>" + goodConfig), "",
         "Skipping strategy configuration 'bare'", {"\\.ok$"}},
        {"no UriMatch",
         document(good, "<StrategyConfiguration id=\"nouri\" strategy=\"good\"><RequestMatcher/></StrategyConfiguration>" +
                            goodConfig),
         "", "Skipping strategy configuration 'nouri'", {"\\.ok$"}},
        {"bad pattern", document(good, configuration("bad", "good", "(unclosed") + goodConfig), "",
         "Skipping strategy configuration 'bad'", {"\\.ok$"}},
        {"bad header pattern",
         document(good, configuration("badh", "good", "\\.h$", "<HeaderMatch header=\"User-Agent\">[z-a]</HeaderMatch>") +
                            goodConfig),
         "", "Skipping strategy configuration 'badh'", {"\\.ok$"}},
        {"no strategies section",
         "<StrategySelector><StrategyConfigurations>" + goodConfig + "</StrategyConfigurations></StrategySelector>", "",
         "The strategy document has no DownloadStrategies", {}},
        {"no configurations section",
         "<StrategySelector><DownloadStrategies>" + good + "</DownloadStrategies></StrategySelector>", "",
         "The strategy document has no StrategyConfigurations", {}},
        // Names in a namespace are not the document's names.
        {"default namespace",
         "<StrategySelector xmlns=\"http://maker.example/ns/strategy-selector/0.3\"><DownloadStrategies>" + good +
             "</DownloadStrategies><StrategyConfigurations>" + goodConfig + "</StrategyConfigurations></StrategySelector>",
         "", "The strategy document has no DownloadStrategies", {}},
        // Document order; a repeated id keeps its first place with the later content.
        {"order and repeated ids",
         document(good, configuration("b", "good", "\\.b1$") + configuration("a", "good", "\\.a$") +
                            configuration("b", "good", "\\.b2$")),
         "", "", {"\\.b2$", "\\.a$"}},
        // Texts stand as written, line breaks included.
        {"text as written", document(good, configuration("nl", "good", "\n\\.nl$\n")), "", "", {"\n\\.nl$\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new builder for each row keeps a selector or a logged line from one document out of
        // the next row's checks.
        Fixture f;
        testsupport::LogCapture errors(BUILDER_LOGGER, log4cxx::Level::ERROR_INT);
        testsupport::LogCapture warnings(BUILDER_LOGGER, log4cxx::Level::WARN_INT);
        auto selector = f.selectorFor(c.xml);
        EXPECT_EQ(selector->getUriMatchPatterns(), c.patterns);
        // Looks for a fragment and not a whole line, so the wording around the quoted ids can
        // change without breaking the table.
        auto contains = [](const std::vector<std::string>& lines, const std::string& text) {
            for (const auto& l : lines)
                if (l.find(text) != std::string::npos) return true;
            return false;
        };
        if (*c.errorLine) {
            EXPECT_TRUE(contains(errors.lines(), c.errorLine)) << testing::PrintToString(errors.lines());
        } else {
            EXPECT_TRUE(errors.lines().empty()) << testing::PrintToString(errors.lines());
        }
        if (*c.warningLine) {
            EXPECT_TRUE(contains(warnings.lines(), c.warningLine)) << testing::PrintToString(warnings.lines());
        }
        // A listed pattern alone does not prove that its strategy was resolved, so the surviving
        // configuration is also exercised with a URI that ends in .ok. The emptiness test comes
        // first because some rows expect no patterns.
        if (!c.patterns.empty() && c.patterns[0] == "\\.ok$") {
            EXPECT_EQ(idOf(selector->select("http://a.example/f.ok", nullptr)), "good");
        }
    }
}

TEST(StrategySelectorBuilder, FactorySettingsComeFromEachKindsOwnTable) {
    // A refused value leaves the multiplicity at its default: 65, -1, "x" and " 3" all give 8,
    // whereas 64 is accepted as the upper limit. An unknown attribute does not undo a value
    // already applied, so multiplicity 5 followed by foo still gives 5.
    struct Case {
        const char* name;
        std::string source;
        int32_t authority;  // multiplicity asked of the factory afterwards
        bool logged;        // "constructing factory"
    } cases[] = {
        {"mirrorless multiplicity", "<MirrorlessSourceFactory multiplicity=\"3\"/>", 3, false},
        {"mirrorless default", "<MirrorlessSourceFactory/>", 8, false},
        {"not a setting", "<MirrorlessSourceFactory multiplicity=\"3\" class=\"x\" multiplicity2=\"5\"/>", 3, true},
        // The settings before the refused one stay; those after it are skipped.
        {"stops at the first refusal", "<MirrorlessSourceFactory multiplicity=\"5\" foo=\"1\"/>", 5, true},
        {"not a number", "<MirrorlessSourceFactory multiplicity=\"x\"/>", 8, true},
        {"too many sources", "<MirrorlessSourceFactory multiplicity=\"65\"/>", 8, true},
        {"negative", "<MirrorlessSourceFactory multiplicity=\"-1\"/>", 8, true},
        {"blank", "<MirrorlessSourceFactory multiplicity=\" 3\"/>", 8, true},
        {"the most", "<MirrorlessSourceFactory multiplicity=\"64\"/>", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testsupport::LogCapture errors(BUILDER_LOGGER, log4cxx::Level::ERROR_INT);
        auto selector = f.selectorFor(document(
            strategy("s", c.source + "<DefaultAcceleratorVerifierFactory/><NopThrottleFactory/>"),
            configuration("c", "s", "\\.x$")));
        auto chosen = selector->select("http://a.example/f.x", nullptr);
        // A refused setting leaves the strategy in force.
        ASSERT_EQ(idOf(chosen), "s");
        EXPECT_EQ(chosen->getSourceFactory()->getMultiplicity(DataSourceType::AUTHORITY), c.authority);
        bool logged = false;
        for (const auto& l : errors.lines()) logged |= l.find("constructing factory") != std::string::npos;
        // Compared in both directions: a refused setting must be logged, and an accepted one must
        // not be.
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(StrategySelectorBuilder, RequestMatcherWithoutUriMatchIsAnInvalidState) {
    tandrix::strategy::RequestMatcherImpl matcher;
    // A matcher that was never given a URI pattern must refuse to answer; returning true or false
    // would hide a configuration that is incomplete.
    EXPECT_THROW(matcher.matches("http://a.example/", nullptr), platform::IllegalStateException);
}
