// The serving road against the test origin: first fetch, cache hits,
// ranges, joining a running download, revalidation, the origin's failures
// and answers without a body, the per-URL lock with a stalled origin.

#include "durovoveziz/DurovoVezizConnection.h"

#include "support/TestCachePolicy.h"
#include "durovoveziz/DownloadVisualizers.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"
#include "durovoveziz/DurovoVezizUtil.h"
#include "durovoveziz/GlobalStats.h"
#include "durovoveziz/Metadata.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/RafManager.h"
#include "io/FileRegionSource.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using durovoveziz::DurovoVezizConnection;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string content(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class LevelScope {
public:
    LevelScope(const std::string& name, const log4cxx::LevelPtr& level) : logger_(platform::Logging::getLogger(name)) {
        previous_ = logger_->getLevel();
        logger_->setLevel(level);
    }
    ~LevelScope() { logger_->setLevel(previous_); }

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr previous_;
};

// A system property for one test, restored at its end.
class PropertyScope {
public:
    PropertyScope(std::string name, const std::string& value)
        : name_(std::move(name)), old_(platform::SystemProperties::setProperty(name_, value)) {}
    ~PropertyScope() {
        if (old_) platform::SystemProperties::setProperty(name_, *old_);
        else platform::SystemProperties::clearProperty(name_);
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The engine runs with redirects not followed by its own connections.
class NoRedirectsScope {
public:
    NoRedirectsScope() : old_(platform::HttpURLConnection::getFollowRedirects()) {
        platform::HttpURLConnection::setFollowRedirects(false);
    }
    ~NoRedirectsScope() { platform::HttpURLConnection::setFollowRedirects(old_); }

private:
    bool old_;
};

class ReadTimeoutScope {
public:
    explicit ReadTimeoutScope(int32_t millis) : old_(platform::HttpURLConnection::getDefaultReadTimeout()) {
        platform::HttpURLConnection::setDefaultReadTimeout(millis);
    }
    ~ReadTimeoutScope() { platform::HttpURLConnection::setDefaultReadTimeout(old_); }

private:
    int32_t old_;
};

// Text written from the download's event thread, read by the test's.
class SyncText : public std::streambuf {
public:
    std::string text() const {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    size_t count(const std::string& what) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + what.size())) ++n;
        return n;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> guard(lock_);
        text_.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(p, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};

// The visualizers' output and window factory for one test, restored at its
// end.
class VisualizerScope {
public:
    VisualizerScope()
        : out_(&text),
          oldOut_(durovoveziz::DownloadVisualizers::setTextOutput(&out_)),
          oldFactory_(durovoveziz::DownloadVisualizers::setWindowFactory(
              [this](const std::shared_ptr<kelvra::KelvraClient>& client) {
                  if (client) ++windows;
              })) {}
    ~VisualizerScope() {
        durovoveziz::DownloadVisualizers::setWindowFactory(std::move(oldFactory_));
        durovoveziz::DownloadVisualizers::setTextOutput(oldOut_);
    }

    SyncText text;
    std::atomic<int> windows{0};

private:
    std::ostream out_;
    std::ostream* oldOut_;
    durovoveziz::DownloadVisualizers::WindowFactory oldFactory_;
};

// Takes a trailing "?vrell:rate=<n>" off a URL as the annotation
// "vrell:rate".
class RateAnnotations : public durovoveziz::DurovoVezizUrlCustomizerImpl {
public:
    std::string extractAnnotations(const std::string& url, std::map<std::string, std::string>& annotations) override {
        const size_t at = url.find("?vrell:rate=");
        if (at == std::string::npos) return url;
        annotations["vrell:rate"] = url.substr(at + std::strlen("?vrell:rate="));
        return url.substr(0, at);
    }
};

// Keeps the slot settings of the client it makes.
class SlotProbe : public DurovoVezizConnection {
public:
    using DurovoVezizConnection::DurovoVezizConnection;
    std::optional<std::string> averageSlots, maxSlots;

protected:
    std::shared_ptr<kelvra::KelvraClient> createKelvraClient(
        const std::string& uri, const std::vector<std::shared_ptr<durovoveziz::Source>>& sources) override {
        auto client = DurovoVezizConnection::createKelvraClient(uri, sources);
        averageSlots = client->getProperty("kelvra.averageSlots");
        maxSlots = client->getProperty("kelvra.maxSlots");
        return client;
    }
};

struct Fetched {
    int32_t code = -1;
    std::string reason;
    std::shared_ptr<net::HttpHeaders> headers;
    std::string body;
    std::string errorPage;
    bool bodyFailed = false;
};

class DurovoVezizConnectionRoadTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override {
        if (!context) return;
        // Downloads that ended close their live entries once their readers
        // are gone; the store's close would wait for them too.
        if (auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()))
            testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10));
        context->shutdown();
    }

    void start() {
        context = std::make_shared<durovoveziz::DurovoVezizContext>();
        context->setBaseDir(dir.path());
        context->setNumConnections(1);
        policy.installOn(*context);
        context->setCacheRulesFactory(std::make_shared<durovoveziz::HttpCacheRulesFactory>());
        context->init();
    }

    Fetched fetch(const std::string& url, const Fields& request = {}, const std::string& method = "GET",
                  bool follow = true) {
        auto opened = DurovoVezizConnection::createUrl(context, url).openConnection();
        auto& conn = dynamic_cast<DurovoVezizConnection&>(*opened);
        conn.setRequestMethod(method);
        conn.setInstanceFollowRedirects(follow);
        for (const auto& [name, value] : request) conn.addRequestProperty(name, value);
        conn.connect();
        {
            // Concurrent fetches each leave their entry here.
            std::lock_guard<std::mutex> guard(lastEntryLock);
            lastEntry = conn.getEntry();
        }
        Fetched f;
        f.code = conn.getResponseCode();
        f.reason = conn.getResponseMessage().value_or("");
        f.headers = conn.getResponse();
        try {
            auto in = conn.getInputStream();
            uint8_t buf[8192];
            for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) f.body.append(reinterpret_cast<char*>(buf), n);
            in->close();
        } catch (const platform::IOException&) {
            f.bodyFailed = true;
        }
        if (auto page = conn.getErrorStream()) {
            uint8_t buf[4096];
            for (int32_t n; (n = page->read(buf, 0, sizeof buf)) > 0;)
                f.errorPage.append(reinterpret_cast<char*>(buf), n);
        }
        return f;
    }

    static std::optional<std::string> header(const Fetched& f, const char* name) {
        return f.headers ? f.headers->getHeader(std::string(name)) : std::nullopt;
    }

    // The engine stops while the origin still owes everything after the
    // first 500 bytes of the resource at path (which stalls there), and
    // starts again over the same cache: the stored file holds 0-499.
    void leaveHalfDoneAndRestart(const std::string& path, const std::string& file) {
        {
            // The bytes of a stalled answer count once its read gives up.
            ReadTimeoutScope readTimeout(500);
            auto opened = DurovoVezizConnection::createUrl(context, origin.url(path)).openConnection();
            auto in = opened->getInputStream();
            std::string got;
            uint8_t buf[100];
            while (got.size() < 500) {
                const int32_t n =
                    in->read(buf, 0, static_cast<int32_t>(std::min<size_t>(sizeof buf, 500 - got.size())));
                ASSERT_GT(n, 0);
                got.append(reinterpret_cast<char*>(buf), n);
            }
            EXPECT_EQ(got, file.substr(0, 500));
            context->shutdown();
            try {
                in->close();
            } catch (const std::exception&) {
            }
        }
        context.reset();
        start();
    }

    // Every request the origin saw asked for a range from `from` on.
    void expectOnlyRangesFrom(int64_t from) {
        const auto requests = origin.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            auto range = r.header("Range");
            ASSERT_TRUE(range) << r.target;
            const util::RangeSet asked = net::HttpHeadersParser::parseRangeRequest(range);
            ASSERT_FALSE(asked.isEmpty());
            EXPECT_GE(asked.getFirst().getMin(), from) << *range;
        }
    }

    std::mutex lastEntryLock;
    std::shared_ptr<durovoveziz::KelvraFileEntry> lastEntry;
    testsupport::TempDir dir;
    testsupport::TestOrigin origin;
    testsupport::TestCachePolicy policy;
    std::shared_ptr<durovoveziz::DurovoVezizContext> context;
};

TEST_F(DurovoVezizConnectionRoadTest, FirstFetchThenCacheHitsAndRanges) {
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/r", resource);

    Fetched first = fetch(origin.url("/r"));
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(header(first, "Content-Length"), std::optional<std::string>("1000"));
    EXPECT_EQ(header(first, "X-Content-URN").value_or("").rfind("urn:duri:", 0), 0u);
    EXPECT_EQ(first.body, file);

    const size_t seen = origin.requestCount();
    Fetched second = fetch(origin.url("/r"));
    EXPECT_EQ(second.code, 200);
    EXPECT_EQ(second.body, file);
    Fetched range = fetch(origin.url("/r"), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(range.code, 206);
    EXPECT_EQ(header(range, "Content-Range"), std::optional<std::string>("bytes 100-199/1000"));
    EXPECT_EQ(range.body, file.substr(100, 100));
    Fetched beyond = fetch(origin.url("/r"), {{"Range", "bytes=2000-"}});
    EXPECT_EQ(beyond.code, 416);
    EXPECT_EQ(beyond.reason, "Invalid Range");
    EXPECT_EQ(origin.requestCount(), seen);
}

TEST_F(DurovoVezizConnectionRoadTest, OriginDownAnswers504WithAnEscapedPage) {
    // One failed attempt is enough for a source that refuses connections.
    PropertyScope retries("kelvra.maxRetries", "0");
    testsupport::TestOrigin gone;
    const std::string url = gone.url("/x?a=1&b=<2>");
    gone.stop();
    Fetched f = fetch(url);
    EXPECT_EQ(f.code, 504);
    EXPECT_EQ(f.reason.rfind("Unable to fetch remote URL ", 0), 0u) << f.reason;
    EXPECT_TRUE(f.bodyFailed);
    EXPECT_NE(f.errorPage.find("a=1&amp;b=&lt;2&gt;"), std::string::npos) << f.errorPage;
    EXPECT_EQ(f.errorPage.find("<2>"), std::string::npos);
}

TEST_F(DurovoVezizConnectionRoadTest, RedirectWithoutFollowingHasNoBodyAndNoLength) {
    NoRedirectsScope noRedirects;
    origin.redirect("/old", "/new");
    origin.putContent("/new", content(10));
    Fetched f = fetch(origin.url("/old"), {}, "GET", false);
    EXPECT_EQ(f.code, 302);
    EXPECT_FALSE(f.bodyFailed);
    EXPECT_TRUE(f.body.empty());
    EXPECT_FALSE(header(f, "Content-Length"));
    EXPECT_TRUE(header(f, "Location"));
}

TEST_F(DurovoVezizConnectionRoadTest, TwoSetCookieLinesStayTwo) {
    auto resource = testsupport::OriginResource::of(content(100));
    resource.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    origin.put("/c", resource);
    Fetched f = fetch(origin.url("/c"));
    ASSERT_EQ(f.code, 200);
    auto cookies = std::dynamic_pointer_cast<net::HttpHeadersImpl>(f.headers)->getHeaders(std::string("Set-Cookie"));
    ASSERT_TRUE(cookies);
    EXPECT_EQ(*cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(DurovoVezizConnectionRoadTest, StaleCopyRevalidatedThenRefetchedAtItsNewSize) {
    auto v1 = testsupport::OriginResource::of(content(1000));
    v1.etag = "\"v1\"";
    origin.put("/s", v1);
    ASSERT_EQ(fetch(origin.url("/s")).code, 200);

    // An ETag without freshness: every use is revalidated; 304 serves the
    // stored file.
    origin.clearLog();
    Fetched again = fetch(origin.url("/s"));
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, content(1000));
    ASSERT_GE(origin.requestCount(), 1u);
    EXPECT_EQ(origin.requests().front().header("If-None-Match"), std::optional<std::string>("\"v1\""));

    auto v2 = testsupport::OriginResource::of(content(1500, 'k'));
    v2.etag = "\"v2\"";
    origin.put("/s", v2);
    Fetched changed = fetch(origin.url("/s"));
    EXPECT_EQ(changed.code, 200);
    EXPECT_EQ(header(changed, "Content-Length"), std::optional<std::string>("1500"));
    EXPECT_EQ(changed.body, content(1500, 'k'));
}

TEST_F(DurovoVezizConnectionRoadTest, HitAnswersFollowTheStoredHeadersWhenTheyAreReplaced) {
    // An ETag without freshness: every hit is revalidated and answered from
    // the stored headers. The second version has the same size, so only the
    // stored headers tell the answers apart.
    auto v1 = testsupport::OriginResource::of(content(1000));
    v1.etag = "\"v1\"";
    origin.put("/h", v1);
    ASSERT_EQ(fetch(origin.url("/h")).code, 200);
    struct Ask {
        std::optional<std::string> range;
        int code;
        std::optional<std::string> contentRange;
        size_t from, length;
    };
    // The last answer of one round has the key the second of the next round
    // asks for (the first of a round after the change fetches again).
    const std::vector<Ask> asks = {
        {std::nullopt, 200, std::nullopt, 0, 1000},
        {std::nullopt, 200, std::nullopt, 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {std::nullopt, 200, std::nullopt, 0, 1000},
    };
    const auto askAll = [&](const std::string& etag, char seed) {
        for (const auto& a : asks) {
            Fields request;
            if (a.range) request.emplace_back("Range", *a.range);
            Fetched f = fetch(origin.url("/h"), request);
            SCOPED_TRACE(etag + " " + a.range.value_or("whole"));
            EXPECT_EQ(f.code, a.code);
            EXPECT_EQ(header(f, "ETag"), std::optional<std::string>(etag));
            EXPECT_EQ(header(f, "Content-Range"), a.contentRange);
            EXPECT_EQ(header(f, "Content-Length"), std::optional<std::string>(std::to_string(a.length)));
            EXPECT_EQ(f.body, content(1000, seed).substr(a.from, a.length));
        }
    };
    askAll("\"v1\"", 'a');

    auto v2 = testsupport::OriginResource::of(content(1000, 'k'));
    v2.etag = "\"v2\"";
    origin.put("/h", v2);
    askAll("\"v2\"", 'k');
}

TEST_F(DurovoVezizConnectionRoadTest, NoAuthorityIs504) {
    policy.sources->noAuthority = true;
    Fetched f = fetch(origin.url("/none"));
    EXPECT_EQ(f.code, 504);
    EXPECT_EQ(f.reason, "Unable to create authority URL");
    EXPECT_EQ(origin.requestCount(), 0u);
}

TEST_F(DurovoVezizConnectionRoadTest, ConcurrentRequestsShareOneDownload) {
    LevelScope stats("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::getDebug());
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    // The origin holds the rest of the body long enough for the second
    // request to come while the first one's download still runs, however
    // slowly the machine schedules it.
    resource.faults.pauseAfterBytes = 500;
    resource.faults.pauseFor = std::chrono::milliseconds(2000);
    origin.put("/t", resource);
    const int64_t live = durovoveziz::GlobalStats::getLong("LiveEntries found");
    const int64_t fresh = durovoveziz::GlobalStats::getLong("New Download");

    auto first = std::async(std::launch::async, [&] { return fetch(origin.url("/t")); });
    ASSERT_TRUE(origin.waitForRequests(1, std::chrono::seconds(10)));
    Fetched second = fetch(origin.url("/t"));
    Fetched one = first.get();
    EXPECT_EQ(one.code, 200);
    EXPECT_EQ(second.code, 200);
    EXPECT_EQ(one.body, file);
    EXPECT_EQ(second.body, file);
    EXPECT_EQ(durovoveziz::GlobalStats::getLong("New Download"), fresh + 1);
    EXPECT_EQ(durovoveziz::GlobalStats::getLong("LiveEntries found"), live + 1);
}

// Hits on one fresh, complete copy run together: requests are answered
// while another reader holds their URL's lock. A request that has to ask the
// origin waits for the readers, gives up at the lock time-out with nothing
// fetched, and goes ahead once they are gone.
TEST_F(DurovoVezizConnectionRoadTest, ReadersOfAFreshCopyDoNotWaitForEachOtherButADownloadDoes) {
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/f", resource);
    origin.putContent("/g", content(100, 'g'));
    ASSERT_EQ(fetch(origin.url("/f")).code, 200);
    const size_t seen = origin.requestCount();
    // Long enough that a hit that waited would show as a 504.
    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "20000");

    ASSERT_TRUE(context->acquireSharedLock(origin.url("/f")));
    Fetched hit = fetch(origin.url("/f"));
    EXPECT_EQ(hit.code, 200);
    EXPECT_EQ(hit.body, file);
    Fetched range = fetch(origin.url("/f"), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(range.code, 206);
    EXPECT_EQ(range.body, file.substr(100, 100));
    Fetched head = fetch(origin.url("/f"), {}, "HEAD");
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(header(head, "Content-Length"), std::optional<std::string>("1000"));
    EXPECT_EQ(origin.requestCount(), seen);

    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "200");
    Fetched revalidation = fetch(origin.url("/f"), {{"Cache-Control", "no-cache"}});
    EXPECT_EQ(revalidation.code, 504);
    ASSERT_TRUE(context->acquireSharedLock(origin.url("/g")));
    Fetched miss = fetch(origin.url("/g"));
    EXPECT_EQ(miss.code, 504);
    EXPECT_EQ(origin.requestCount(), seen);

    context->releaseSharedLock(origin.url("/g"));
    context->releaseSharedLock(origin.url("/f"));
    EXPECT_EQ(context->getUriLockCount(), 0u);
    Fetched later = fetch(origin.url("/g"));
    EXPECT_EQ(later.code, 200);
    EXPECT_EQ(later.body, content(100, 'g'));
}

// Holds its serving after the shared look, before it asks for the exclusive
// hold, until the test lets it go on.
class UpgradeProbe : public DurovoVezizConnection {
public:
    using DurovoVezizConnection::DurovoVezizConnection;
    std::promise<void> upgrading;
    std::shared_future<void> proceed;
    int upgrades = 0;

protected:
    void beforeExclusiveHold() override {
        if (upgrades++ == 0) upgrading.set_value();
        proceed.wait();
    }
};

// A request that found nothing to serve in its shared look and waits for the
// exclusive hold looks again once it has it: the download another request
// made in between is used, not repeated.
TEST_F(DurovoVezizConnectionRoadTest, AnUpgradeToTheExclusiveHoldLooksAgain) {
    LevelScope stats("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::getDebug());
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/u", resource);
    const int64_t fresh = durovoveziz::GlobalStats::getLong("New Download");

    std::promise<void> go;
    struct Release {
        std::promise<void>& go;
        bool done = false;
        void now() {
            if (!done) go.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release{go};
    UpgradeProbe probe(context, platform::URL(origin.url("/u")));
    probe.proceed = go.get_future().share();
    auto upgrading = probe.upgrading.get_future();
    auto first = std::async(std::launch::async, [&] {
        std::string body;
        auto in = probe.getInputStream();
        uint8_t buf[4096];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
        in->close();
        return body;
    });
    ASSERT_EQ(upgrading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(origin.requestCount(), 0u);

    // Meanwhile another request fetches the file and stores its headers.
    Fetched other = fetch(origin.url("/u"));
    EXPECT_EQ(other.code, 200);
    EXPECT_EQ(other.body, file);
    const size_t seen = origin.requestCount();
    release.now();
    EXPECT_EQ(first.get(), file);
    EXPECT_EQ(probe.getResponseCode(), 200);
    EXPECT_EQ(probe.upgrades, 1);
    EXPECT_EQ(origin.requestCount(), seen);
    EXPECT_EQ(durovoveziz::GlobalStats::getLong("New Download"), fresh + 1);
}

// The body of a complete stored file is offered as a region of the file
// (the whole file or the asked range of it) holding the very bytes the
// stream would give, and the stream is at its end once it is taken. A body
// still being downloaded offers none and reads on.
TEST_F(DurovoVezizConnectionRoadTest, CompleteStoredFilesAreOfferedAsFileRegions) {
    const std::string file = content(100000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/z", resource);
    ASSERT_EQ(fetch(origin.url("/z")).body, file);
    auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore());
    ASSERT_TRUE(store);
    // The finished download hands its file over to the store.
    ASSERT_TRUE(testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }, std::chrono::seconds(10)));

    struct Case {
        std::optional<std::string> range;
        int64_t from;
        int64_t length;
    };
    const Case cases[] = {{std::nullopt, 0, 100000}, {"bytes=100-199", 100, 100}, {"bytes=99000-", 99000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("whole"));
        auto opened = DurovoVezizConnection::createUrl(context, origin.url("/z")).openConnection();
        if (c.range) opened->setRequestProperty("Range", *c.range);
        auto in = opened->getInputStream();
        auto* source = dynamic_cast<io::FileRegionSource*>(in.get());
        ASSERT_TRUE(source);
        auto region = source->takeFileRegion();
        ASSERT_TRUE(region);
        ASSERT_EQ(region->length(), c.length);
        std::string got(static_cast<size_t>(c.length), '\0');
        ASSERT_EQ(::pread(region->fd(), got.data(), got.size(), region->offset()), c.length);
        EXPECT_EQ(got, file.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.length)));
        uint8_t b[1];
        EXPECT_EQ(in->read(b, 0, 1), -1);
        in->close();
    }

    const std::string slowFile = content(1000, 'q');
    auto slow = testsupport::OriginResource::of(slowFile);
    slow.faults.bytesPerSecond = 4000;
    origin.put("/slow", slow);
    auto opened = DurovoVezizConnection::createUrl(context, origin.url("/slow")).openConnection();
    auto in = opened->getInputStream();
    if (auto* source = dynamic_cast<io::FileRegionSource*>(in.get())) {
        EXPECT_FALSE(source->takeFileRegion());
    }
    std::string got;
    uint8_t buf[256];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
    in->close();
    EXPECT_EQ(got, slowFile);
}

TEST_F(DurovoVezizConnectionRoadTest, StalledOriginHoldsOnlyItsOwnUrl) {
    PropertyScope retries("kelvra.maxRetries", "0");
    auto stalled = testsupport::OriginResource::of(content(100));
    stalled.faults.delayBeforeHeaders = std::chrono::seconds(60);
    origin.put("/stalled", stalled);
    origin.putContent("/other", content(100));
    context->setProperty(DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY, "200");
    context->setProperty(DurovoVezizConnection::HEADER_TIMEOUT_PROPERTY, "1000");

    auto holder = std::async(std::launch::async, [&] { return fetch(origin.url("/stalled")); });
    ASSERT_TRUE(origin.waitForRequests(1, std::chrono::seconds(10)));
    // The holder has the lock until the origin answers: a second request
    // for its URL gives up, one for another URL is served.
    Fetched waiter = fetch(origin.url("/stalled"));
    EXPECT_EQ(waiter.code, 504);
    Fetched other = fetch(origin.url("/other"));
    EXPECT_EQ(other.code, 200);
    EXPECT_EQ(other.body, content(100));
    // The download's header time-out ends the holder's wait, and with it
    // the lock: the next request for the URL takes it at once.
    Fetched held = holder.get();
    EXPECT_EQ(held.code, 504);
    EXPECT_TRUE(context->acquireLock(origin.url("/stalled"), 1));
    context->releaseLock(origin.url("/stalled"));
}

TEST_F(DurovoVezizConnectionRoadTest, HeadFromTheCacheOrFromTheAuthority) {
    auto resource = testsupport::OriginResource::of(content(300));
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/h", resource);

    Fetched direct = fetch(origin.url("/h"), {{"Proxy-Authorization", "Basic eDp5"}, {"X-Test", "1"}}, "HEAD");
    EXPECT_EQ(direct.code, 200);
    EXPECT_EQ(header(direct, "Content-Length"), std::optional<std::string>("300"));
    EXPECT_TRUE(direct.body.empty());
    ASSERT_EQ(origin.requestCount(), 1u);
    EXPECT_EQ(origin.lastRequest()->method, "HEAD");
    EXPECT_EQ(origin.lastRequest()->header("X-Test"), std::optional<std::string>("1"));
    EXPECT_FALSE(origin.lastRequest()->header("Proxy-Authorization"));

    Fetched get = fetch(origin.url("/h"));
    ASSERT_EQ(get.code, 200);
    const size_t seen = origin.requestCount();
    Fetched cached = fetch(origin.url("/h"), {}, "HEAD");
    EXPECT_EQ(cached.code, 200);
    EXPECT_EQ(header(cached, "Content-Length"), std::optional<std::string>("300"));
    EXPECT_EQ(header(cached, "X-Content-URN"), header(get, "X-Content-URN"));
    EXPECT_EQ(origin.requestCount(), seen);
}

TEST_F(DurovoVezizConnectionRoadTest, HeadRevalidationKeepsTheStoredFileLinked) {
    auto resource = testsupport::OriginResource::of(content(300));
    resource.etag = "\"e\"";
    origin.put("/k", resource);
    Fetched get = fetch(origin.url("/k"));
    ASSERT_EQ(get.code, 200);
    const auto urn = header(get, "X-Content-URN");
    ASSERT_TRUE(urn);

    // An ETag alone: a HEAD goes to the authority; its 200 is stored with
    // the content URN of the matching record.
    Fetched head = fetch(origin.url("/k"), {}, "HEAD");
    EXPECT_EQ(head.code, 200);
    auto stored = durovoveziz::DurovoVezizUtil::getMetadata(origin.url("/k"), context->getMetadataStore());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getHeaders()->getHeader(std::string("X-Content-URN")), urn);
    origin.clearLog();
    Fetched again = fetch(origin.url("/k"));
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, content(300));
    EXPECT_EQ(header(again, "X-Content-URN"), urn);
}

TEST_F(DurovoVezizConnectionRoadTest, AfterARestartMidDownloadOnlyTheMissingBytesAreFetched) {
    PropertyScope retries("kelvra.maxRetries", "0");
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    resource.faults.stallAfterBytes = 500;
    origin.put("/m", resource);
    ASSERT_NO_FATAL_FAILURE(leaveHalfDoneAndRestart("/m", file));
    resource.faults.stallAfterBytes = -1;
    origin.put("/m", resource);
    origin.clearLog();

    Fetched f = fetch(origin.url("/m"));
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.body, file);
    expectOnlyRangesFrom(500);

    // The resumed download completes like any other: its entry moves to the
    // disk store, and the next request is a full hit.
    auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore());
    ASSERT_TRUE(testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }));
    origin.clearLog();
    auto opened = DurovoVezizConnection::createUrl(context, origin.url("/m")).openConnection();
    auto& conn = dynamic_cast<DurovoVezizConnection&>(*opened);
    conn.connect();
    EXPECT_TRUE(conn.isFullHit());
    EXPECT_FALSE(conn.getEntry());
    auto in = conn.getInputStream();
    std::string body;
    uint8_t buf[4096];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
    in->close();
    EXPECT_EQ(body, file);
    EXPECT_EQ(origin.requestCount(), 0u);
}

// Stored headers that name no size (no Content-Length, no Content-Range):
// the stored file's own size stands in, so a file an earlier run left half
// done is resumed. Cut to a size nobody knows, the request would find
// nothing missing and serve the half file as a full hit, its reader waiting
// at the gap for bytes no download fetches.
TEST_F(DurovoVezizConnectionRoadTest, CachedHeadersWithoutASizeUseTheStoredFilesSize) {
    PropertyScope retries("kelvra.maxRetries", "0");
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    resource.faults.stallAfterBytes = 500;
    origin.put("/n", resource);
    ASSERT_NO_FATAL_FAILURE(leaveHalfDoneAndRestart("/n", file));

    const std::string url = origin.url("/n");
    auto stored = durovoveziz::DurovoVezizUtil::getMetadata(url, context->getMetadataStore());
    ASSERT_TRUE(stored);
    const auto& was = *stored->getHeaders();
    auto sizeless = std::make_shared<net::EndToEndHeaders>(was.getResponseCode(), was.getResponseMessage(),
                                                           was.getRequestMethod());
    sizeless->addHeaders(was);
    sizeless->removeHeader("Content-Length");
    sizeless->removeHeader("Content-Range");
    ASSERT_EQ(net::HttpHeadersParser(sizeless).getFileSize(), -1);
    ASSERT_TRUE(sizeless->getHeader(std::string("X-Content-URN")));
    context->getMetadataStore()->put(url, std::shared_ptr<const net::EndToEndHeaders>(sizeless));
    resource.faults.stallAfterBytes = -1;
    origin.put("/n", resource);
    origin.clearLog();

    auto opened = DurovoVezizConnection::createUrl(context, url).openConnection();
    auto& conn = dynamic_cast<DurovoVezizConnection&>(*opened);
    conn.connect();
    // Checked before the body is read: a full hit's reader would never end.
    ASSERT_TRUE(conn.isPartialHit());
    ASSERT_FALSE(conn.isFullHit());
    EXPECT_EQ(conn.getFileSize(), 1000);
    EXPECT_EQ(conn.getResponseCode(), 200);
    EXPECT_EQ(conn.getResponse()->getHeader(std::string("Content-Length")), std::optional<std::string>("1000"));
    auto in = conn.getInputStream();
    std::string body;
    uint8_t buf[4096];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
    in->close();
    EXPECT_EQ(body, file);
    expectOnlyRangesFrom(500);
}

// A download whose origin answers with a size and then breaks off before
// the first byte leaves nothing in the stores: a stored file that lists no
// bytes but states a size reads as complete, so the next request would be a
// full hit on an empty file. The next request fetches the file, and from
// then on it is served from the cache.
TEST_F(DurovoVezizConnectionRoadTest, ADownloadThatGotNoByteLeavesNoStoredFile) {
    PropertyScope retries("kelvra.maxRetries", "0");
    const std::string file = content(1000);
    auto resource = testsupport::OriginResource::of(file);
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    resource.faults.resetAfterBytes = 0;
    origin.put("/z", resource);

    Fetched broken = fetch(origin.url("/z"));
    EXPECT_TRUE(broken.bodyFailed || broken.body.size() < file.size());
    auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore());
    ASSERT_TRUE(testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }));
    EXPECT_EQ(store->getDiskStore()->size(), 0);
    size_t dataFiles = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
        dataFiles += f.path().extension() == ".dat";
    EXPECT_EQ(dataFiles, 0u);

    resource.faults.resetAfterBytes = -1;
    origin.put("/z", resource);
    origin.clearLog();
    Fetched again = fetch(origin.url("/z"));
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, file);
    EXPECT_GT(origin.requestCount(), 0u);
    ASSERT_TRUE(testsupport::eventually([&] { return store->getLifeCycleCount() == 0; }));
    origin.clearLog();
    EXPECT_EQ(fetch(origin.url("/z")).body, file);
    EXPECT_EQ(origin.requestCount(), 0u);
}

// Views are put on the clients of new downloads while the properties say
// "true" in any letter case, and never on a cache hit, which makes no client.
TEST_F(DurovoVezizConnectionRoadTest, VisualizersWatchNewDownloadsWhenAskedFor) {
    VisualizerScope views;
    auto resource = testsupport::OriginResource::of(content(1000));
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/v", resource);
    origin.put("/quiet", resource);
    auto settled = [&] {
        auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore());
        return testsupport::eventually([&] { return store->getLifeCycleCount() == 0; });
    };
    {
        PropertyScope text(durovoveziz::DownloadVisualizers::TEXT_PROPERTY, "yes");
        PropertyScope gui(durovoveziz::DownloadVisualizers::GUI_PROPERTY, "1");
        Fetched quiet = fetch(origin.url("/quiet"));
        EXPECT_EQ(quiet.body, content(1000));
        // The download's end has reached its listeners, which a text view
        // would have been among from the start.
        ASSERT_TRUE(settled());
        EXPECT_EQ(views.windows.load(), 0);
        EXPECT_EQ(views.text.text(), "");
    }
    PropertyScope text(durovoveziz::DownloadVisualizers::TEXT_PROPERTY, "TRUE");
    PropertyScope gui(durovoveziz::DownloadVisualizers::GUI_PROPERTY, "True");
    Fetched first = fetch(origin.url("/v"));
    EXPECT_EQ(first.body, content(1000));
    EXPECT_EQ(views.windows.load(), 1);
    ASSERT_TRUE(testsupport::eventually([&] { return views.text.count("Download Complete") == 1; }))
        << views.text.text();
    EXPECT_NE(views.text.text().find("Overhead : 1000/1000"), std::string::npos) << views.text.text();

    Fetched hit = fetch(origin.url("/v"));
    EXPECT_EQ(hit.body, content(1000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(views.windows.load(), 1);
    EXPECT_EQ(views.text.count("Download Complete"), 1u);
}

// Answers that do not bring the origin's body carry no length for the
// browser to wait for: the origin's own answer, the error pages, the local
// 304.
TEST_F(DurovoVezizConnectionRoadTest, AnswersWithoutTheOriginsBodyCarryNoLength) {
    NoRedirectsScope noRedirects;
    PropertyScope retries("kelvra.maxRetries", "0");
    struct Case {
        const char* path;
        int status;
        int32_t code;
        std::string reason;  // its start
        bool emptyBody;      // else the body read fails
    };
    const std::vector<Case> cases = {
        {"/e500", 500, 500, "", false},
        {"/e404", 404, 404, "FileNotFoundException: ", false},
        {"/e410", 410, 410, "FileNotFoundException: ", false},
        {"/e403", 403, 403, "Unable to fetch ", false},
        {"/e301", 301, 301, "", false},
        {"/e307", 307, 307, "", true},
    };
    for (const Case& c : cases) {
        origin.setHandler(c.path, [status = c.status, path = std::string(c.path)](const testsupport::OriginRequest&) {
            auto reply = testsupport::OriginReply::withStatus(status, "boom");
            if (status >= 300 && status < 400) reply.header("Location", path + "-moved");
            return std::optional<testsupport::OriginReply>(reply);
        });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Fetched f = fetch(origin.url(c.path), {}, "GET", false);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.reason.rfind(c.reason, 0), 0u) << f.reason;
        EXPECT_FALSE(header(f, "Content-Length"));
        EXPECT_EQ(f.bodyFailed, !c.emptyBody);
        EXPECT_TRUE(f.body.empty());
    }

    // A client that holds the stored copy the authority confirms gets a 304
    // of its own.
    auto resource = testsupport::OriginResource::of(content(200));
    resource.etag = "\"t1\"";
    origin.put("/t304", resource);
    ASSERT_EQ(fetch(origin.url("/t304")).code, 200);
    Fetched local = fetch(origin.url("/t304"), {{"If-None-Match", "\"t1\""}});
    EXPECT_EQ(local.code, 304);
    EXPECT_FALSE(header(local, "Content-Length"));
    EXPECT_FALSE(local.bodyFailed);
    EXPECT_TRUE(local.body.empty());
}

// The authority's direct answers (HEAD, revalidation) are waited for no
// longer than the direct time-out: a revalidation that gets no answer
// counts the copy stale, a HEAD that gets none is a 504.
TEST_F(DurovoVezizConnectionRoadTest, DirectRequestsToAStalledAuthorityGiveUp) {
    auto resource = testsupport::OriginResource::of(content(400));
    resource.etag = "\"d1\"";
    origin.put("/d", resource);
    ASSERT_EQ(fetch(origin.url("/d")).code, 200);

    context->setProperty(DurovoVezizConnection::DIRECT_TIMEOUT_PROPERTY, "300");
    origin.setHandler("/d", [](const testsupport::OriginRequest& r) -> std::optional<testsupport::OriginReply> {
        if (r.method != "HEAD" && !r.header("If-None-Match")) return std::nullopt;
        auto reply = r.method == "HEAD" ? testsupport::OriginReply::withStatus(200)
                                        : testsupport::OriginReply::withStatus(304);
        reply.faults.delayBeforeHeaders = std::chrono::seconds(30);
        return reply;
    });
    origin.clearLog();
    Fetched again = fetch(origin.url("/d"));
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, content(400));
    // The conditional request went unanswered; the file came anew.
    const auto requests = origin.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests.front().header("If-None-Match"));
    EXPECT_FALSE(requests.back().header("If-None-Match"));

    Fetched head = fetch(origin.url("/d"), {}, "HEAD");
    EXPECT_EQ(head.code, 504);
    EXPECT_EQ(origin.lastRequest()->method, "HEAD");
}

// Only a complete answer to a HEAD describes the resource; anything else is
// passed on and not stored.
TEST_F(DurovoVezizConnectionRoadTest, HeadAnswersOtherThanOkAreNotStored) {
    NoRedirectsScope noRedirects;
    auto resource = testsupport::OriginResource::of(content(300));
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/part", resource);
    origin.redirect("/moved", "/part");
    struct Case {
        const char* path;
        Fields request;
        int32_t code;
    };
    for (const Case& c : std::vector<Case>{{"/absent", {}, 404},
                                           {"/moved", {}, 302},
                                           {"/part", {{"Range", "bytes=0-9"}}, 206}}) {
        SCOPED_TRACE(c.path);
        Fetched f = fetch(origin.url(c.path), c.request, "HEAD", false);
        EXPECT_EQ(f.code, c.code);
        EXPECT_FALSE(durovoveziz::DurovoVezizUtil::getMetadata(origin.url(c.path), context->getMetadataStore()));
    }
}

// An annotated URL is served and stored under the URL without its
// annotations, the annotated one linked to it; each annotation is also a
// response header.
TEST_F(DurovoVezizConnectionRoadTest, AnnotationsBecomeHeadersAndTheAnnotatedUrlIsLinked) {
    context->setUrlCustomizer(std::make_shared<RateAnnotations>());
    auto resource = testsupport::OriginResource::of(content(500));
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/a", resource);
    const std::string annotated = origin.url("/a") + "?vrell:rate=128";

    Fetched f = fetch(annotated);
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.body, content(500));
    EXPECT_EQ(header(f, "vrell:rate"), std::optional<std::string>("128"));
    ASSERT_EQ(origin.requestCount(), 1u);
    EXPECT_EQ(origin.lastRequest()->target, "/a");
    auto plain = durovoveziz::DurovoVezizUtil::getMetadata(origin.url("/a"), context->getMetadataStore());
    auto linked = durovoveziz::DurovoVezizUtil::getMetadata(annotated, context->getMetadataStore());
    ASSERT_TRUE(plain);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->getHeaders()->getHeader(std::string("X-Content-URN")),
              plain->getHeaders()->getHeader(std::string("X-Content-URN")));
    Fetched hit = fetch(origin.url("/a"));
    EXPECT_EQ(hit.body, content(500));
    EXPECT_EQ(origin.requestCount(), 1u);
}

// Without caches the stored copy is not looked at: every request is a new
// download.
TEST_F(DurovoVezizConnectionRoadTest, WithoutCachesEveryRequestGoesToTheOrigin) {
    auto resource = testsupport::OriginResource::of(content(300));
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/u", resource);
    ASSERT_EQ(fetch(origin.url("/u")).code, 200);
    const size_t seen = origin.requestCount();
    auto opened = DurovoVezizConnection::createUrl(context, origin.url("/u")).openConnection();
    opened->setUseCaches(false);
    auto in = opened->getInputStream();
    std::string body;
    uint8_t buf[1024];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) body.append(reinterpret_cast<char*>(buf), n);
    in->close();
    EXPECT_EQ(body, content(300));
    EXPECT_GT(origin.requestCount(), seen);
}

// More than four connections configured: the download runs that many
// range requests on average and three times as many at most; up to four,
// the engine's own defaults stay.
TEST_F(DurovoVezizConnectionRoadTest, ConfiguredConnectionsSetTheClientsSlots) {
    struct Case {
        int32_t connections;
        std::optional<std::string> average, max;
    };
    for (const Case& c : std::vector<Case>{{1, std::nullopt, std::nullopt},
                                           {4, std::nullopt, std::nullopt},
                                           {6, "6", "18"}}) {
        SCOPED_TRACE(c.connections);
        context->setNumConnections(c.connections);
        const std::string path = "/slots" + std::to_string(c.connections);
        origin.putContent(path, content(100));
        SlotProbe conn(context, platform::URL(origin.url(path)));
        auto in = conn.getInputStream();
        uint8_t buf[256];
        while (in->read(buf, 0, sizeof buf) > 0) {
        }
        in->close();
        EXPECT_EQ(conn.getResponseCode(), 200);
        EXPECT_EQ(conn.averageSlots, c.average);
        EXPECT_EQ(conn.maxSlots, c.max);
    }
}

// A URI with a query is stored but never served from the cache; a request
// that asks for revalidation still sends the stored validators, and a
// client holding that copy gets a 304 of its own.
TEST_F(DurovoVezizConnectionRoadTest, QueryUrisAreRevalidatedButNeverServedFromTheCache) {
    auto resource = testsupport::OriginResource::of(content(250));
    resource.etag = "\"q1\"";
    origin.put("/q", resource);
    const std::string url = origin.url("/q?x=1");
    ASSERT_EQ(fetch(url).code, 200);
    ASSERT_TRUE(durovoveziz::DurovoVezizUtil::getMetadata(url, context->getMetadataStore()));

    origin.clearLog();
    Fetched local = fetch(url, {{"Cache-Control", "max-age=0"}, {"If-None-Match", "\"q1\""}});
    EXPECT_EQ(local.code, 304);
    ASSERT_EQ(origin.requestCount(), 1u);
    EXPECT_EQ(origin.lastRequest()->header("If-None-Match"), std::optional<std::string>("\"q1\""));

    origin.clearLog();
    Fetched again = fetch(url);
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, content(250));
    ASSERT_GE(origin.requestCount(), 1u);
    for (const auto& r : origin.requests()) EXPECT_FALSE(r.header("If-None-Match"));
}

}  // namespace
