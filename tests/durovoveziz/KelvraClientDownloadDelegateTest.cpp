// The multi-source delegate over a client of the context's factory, against
// the test origin: the entry's headers laundered from the authority's
// partial answer, readers of the running download, and header waits that
// end however the download goes (a stalled origin, a close from another
// thread), with the header time-out run by the test itself.

#include "durovoveziz/KelvraClientDownloadDelegate.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/DurovoVezizHeaderExtractor.h"
#include "durovoveziz/DurovoVezizRateNotifier.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/RafManagerImpl.h"
#include "durovoveziz/SimpleKelvraClientFactory.h"
#include "io/AccessEvent.h"
#include "io/AccessListener.h"
#include "kelvra/ClientTestSupport.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "mesh/Caw.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "store/SimpleFileEntryFactory.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace durovoveziz {
namespace {

using clienttest::Bounded;
using testsupport::eventually;

// An upper bound that keeps a blocked wait or close from hanging the run; a passing test does not
// have to sit it out.
constexpr auto LIMIT = std::chrono::seconds(20);
constexpr int64_t SIZE = 1000;

// Keeps the header time-outs the delegates arm; the test runs them.
struct CapturedTimeouts {
    // Waiting threads add tasks while the test thread counts and runs them, so both lists are
    // touched under this lock.
    std::mutex lock;
    // Tasks are kept after their waits have ended, which lets a test run a late time-out on
    // purpose.
    std::vector<std::shared_ptr<util::TimerTask>> tasks;
    std::vector<int64_t> delays;

    // The returned function holds a bare pointer to this object, so the object has to outlive
    // every delegate that may still arm a time-out. In the fixture it is declared ahead of the
    // delegates and therefore destroyed after them.
    AbstractDownloadDelegate::TimeoutScheduler scheduler() {
        return [this](const std::shared_ptr<util::TimerTask>& task, int64_t delay) {
            std::lock_guard<std::mutex> guard(lock);
            tasks.push_back(task);
            delays.push_back(delay);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return tasks.size();
    }
    // The tasks run on a copy with the lock released. Running one can close a delegate and wake
    // its waiters, and anything that came back to the scheduler or to count() would block on this
    // non-recursive mutex.
    void runAll() {
        std::vector<std::shared_ptr<util::TimerTask>> copy;
        {
            std::lock_guard<std::mutex> guard(lock);
            copy = tasks;
        }
        for (auto& t : copy) t->run();
    }
};

class CountingAccess : public io::AccessListener {
public:
    void accessorOpened(const io::AccessEvent&) override { ++opened; }
    void accessorClosed(const io::AccessEvent&) override { ++closed; }
    // Atomic because open and close events may arrive on another thread than the one that polls
    // the counts.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

class KelvraClientDownloadDelegateTest : public ::testing::Test {
protected:
    // The context receives its directories and file manager before the factory is handed the
    // context, so clients and delegates made later find it complete.
    KelvraClientDownloadDelegateTest() {
        context->setBaseDir(dir.path());
        context->setFileStoreBaseDir(dir / "cache");
        context->setRafManager(manager);
        factory->setContext(context);
    }
    // Delegates go first, while the manager of their cache files and the origin they talk to are
    // still running. Those a test already closed are skipped, and the bounded run reports a close
    // that hangs as a failure instead of blocking the whole run.
    ~KelvraClientDownloadDelegateTest() override {
        for (auto& d : delegates) {
            if (!d->isClosed()) {
                EXPECT_EQ(Bounded::run([d] { d->close(); }, LIMIT), "ok");
            }
        }
        manager->shutdown();
        origin.stop();
    }

    // A delegate over a new client of the factory with the origin's path as
    // its authority, set up as the cache connection does.
    std::shared_ptr<KelvraClientDownloadDelegate> newDelegate(const std::string& path,
                                                              const std::string& fileName = "d/file-0.dat") {
        const platform::URL url(origin.url(path));
        auto client = factory->createKelvraClient(url.toString(), nullptr, nullptr);
        // The verifier, the source and the delegate are given the same URL, so the origin's answer
        // is the one whose headers count.
        client->setHeaderVerifier(std::make_shared<kelvra::verifier::SingleSourceHeaderVerifier>(url, -1));
        client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>());
        client->addSource(url);
        auto d = KelvraClientDownloadDelegate::create(client, -1, url, {}, fileName, context);
        // Must be set before the first waitForHeaders, or that wait would arm its time-out with
        // the delegate's own scheduler and not with the captured one.
        d->setTimeoutScheduler(timeouts.scheduler());
        // Kept so that the fixture's destructor can close it when a failed ASSERT ends a test
        // early.
        delegates.push_back(d);
        return d;
    }

    // Blocks until the stream ends, so on a running download it returns once the scheduled bytes
    // have arrived. Both a zero and a negative count end the loop.
    static std::string readAll(const std::shared_ptr<platform::InputStream>& in) {
        std::string out;
        uint8_t buf[97];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
        return out;
    }

    // Members are destroyed in reverse order, so the directory, being first, outlives everything
    // that keeps files in it.
    testsupport::TempDir dir{"delegate-test"};
    std::shared_ptr<DurovoVezizContext> context = std::make_shared<DurovoVezizContext>();
    std::shared_ptr<RafManagerImpl> manager =
        std::make_shared<RafManagerImpl>(50, std::make_shared<store::SimpleFileEntryFactory>());
    std::shared_ptr<SimpleKelvraClientFactory> factory =
        std::make_shared<SimpleKelvraClientFactory>(context->getTimer());
    CapturedTimeouts timeouts;
    testsupport::TestOrigin origin;
    std::vector<std::shared_ptr<KelvraClientDownloadDelegate>> delegates;
    const std::string content = testsupport::pattern(SIZE, 5);
};

TEST_F(KelvraClientDownloadDelegateTest, PartialAuthorityAnswerBecomesTheEntryOfTheWholeResource) {
    testsupport::OriginResource resource = testsupport::OriginResource::of(content);
    // Engine headers in several spellings, which the entry never keeps.
    resource.headers = {{"X-Content-URN", "urn:sha1:ABC"},  {"x-thex-uri", "/thex"},
                        {"X-OBSERVED-IP", "127.0.0.1"},     {"X-First-Bytes", "abc"},
                        {"x-uri-res", "http://127.0.0.1/"}, {"X-Available-Ranges", "bytes=0-99"},
                        {"x-scheduled-ranges", "bytes=0-999"}};
    // The rest comes slowly, so the reader below reads a running download.
    resource.faults.bytesPerSecond = 4000;
    // At 4000 bytes per second, the 900 bytes left after the first answer take a little over 200
    // ms. The checks on headers of an unfinished download depend on that gap.
    origin.put("/file", resource);
    // The first answer names the first hundred bytes of the thousand.
    std::atomic<int> answered{0};
    origin.setHandler("/file", [&](const testsupport::OriginRequest& r) -> std::optional<testsupport::OriginReply> {
        // The first request gets the special answer below. Later ones return nothing here and are
        // served from the resource that was put, at its slow rate.
        if (answered++ > 0) return std::nullopt;
        testsupport::OriginResource res = resource;
        // Clears the speed limit for this answer, so that the headers come without delay.
        res.faults = {};
        testsupport::OriginReply reply = testsupport::TestOrigin::replyFor(r, res);
        reply.status = 206;
        // The prepared reply describes the range that was asked for. Both length headers have to
        // go, because they would contradict the hundred-byte body set below.
        reply.headers.erase(std::remove_if(reply.headers.begin(), reply.headers.end(),
                                           [](const auto& h) { return h.first == "Content-Range" || h.first == "Content-Length"; }),
                            reply.headers.end());
        // The number after the slash is the sole place where this answer states the full size,
        // 1000.
        reply.headers.emplace_back("Content-Range", "bytes 0-99/1000");
        reply.body = {{std::make_shared<const std::string>(content.substr(0, 100)), 0, 100}};
        return reply;
    });

    auto d = newDelegate("/file");
    // The rest of the file is asked again soon after the short answer.
    d->getKelvraClient()->setProperty(kelvra::KelvraContext::RETRY_INTERVAL, "20");
    auto access = std::make_shared<CountingAccess>();
    d->addAccessListener(access);
    d->download();
    std::shared_ptr<platform::InputStream> in;
    {
        // Scheduling and opening happen under a single hold of the delegate's lock, so nothing
        // else that takes the lock can come between them.
        platform::Synchronized sync(d->getLock());
        d->schedule(util::RangeSet::parse("0-99,100-999"));
        in = d->openStream();
    }
    EXPECT_TRUE(d->hasOpenStreams());

    auto headers = d->waitForHeaders();
    ASSERT_NE(headers, nullptr);
    // The entry describes the whole resource and not the answer it came from: 206 becomes 200, the
    // length is 1000 instead of 100, and the range header is gone.
    EXPECT_EQ(headers->getResponseCode(), 200);
    EXPECT_EQ(headers->getResponseMessage().value_or(""), "OK");
    EXPECT_EQ(headers->getHeader("Content-Length").value_or(""), "1000");
    EXPECT_FALSE(headers->containsHeader("Content-Range"));
    for (std::string_view name : mesh::Caw::HEADERS) EXPECT_FALSE(headers->containsHeader(std::string(name))) << name;
    EXPECT_FALSE(headers->containsHeader("X-Available-Ranges"));
    EXPECT_FALSE(headers->containsHeader("X-Scheduled-Ranges"));
    EXPECT_EQ(d->getFileSize(), SIZE);
    // The download is still running when the headers are there.
    EXPECT_FALSE(d->getAvailableBytes().contains(int64_t{0}, SIZE - 1));

    EXPECT_TRUE(readAll(in) == content);
    // The reader closed itself at the end of the data.
    EXPECT_FALSE(d->hasOpenStreams());
    // Closing a stream that has already closed itself must do no harm; the listener is expected to
    // reach one close for one open.
    in->close();
    // Polled because the close event may be delivered after close() has returned.
    ASSERT_TRUE(eventually([&] { return access->closed == 1; }));
    EXPECT_EQ(access->opened, 1);
    ASSERT_TRUE(eventually([&] { return d->getAvailableBytes().contains(int64_t{0}, SIZE - 1); }));
    // A second wait gives the same entry.
    EXPECT_EQ(d->waitForHeaders()->getHeader("Content-Length").value_or(""), "1000");
    d->removeAccessListener(access);
}

TEST_F(KelvraClientDownloadDelegateTest, OriginThatNeverAnswersTimesOutAndLosesItsConnection) {
    testsupport::OriginResource resource = testsupport::OriginResource::of(content);
    // Interim answers without end: the origin sees the client leave.
    resource.faults.interimResponses = -1;
    // An interim answer every 20 ms keeps the connection busy without ending the header wait. It
    // also gives the origin regular writes through which it can notice that the client has gone.
    resource.faults.interimInterval = std::chrono::milliseconds(20);
    origin.put("/file", resource);
    auto d = newDelegate("/file");
    EXPECT_EQ(d->getHeaderTimeout(), AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT);
    d->download();
    d->schedule(util::RangeSet(util::Range(int64_t{0}, SIZE - 1)));

    // The wait blocks, so it runs on its own thread and hands back the text of its failure.
    auto wait = std::async(std::launch::async, [d] { return testsupport::messageOf([&] { d->waitForHeaders(); }); });
    ASSERT_TRUE(origin.waitForRequests(1, LIMIT));
    // The time-out must have been armed before runAll, which would otherwise find nothing to run
    // and leave the wait blocked.
    ASSERT_TRUE(eventually([&] { return timeouts.count() == 1; }));
    EXPECT_EQ(timeouts.delays.front(), AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT);
    // A zero-length wait just asks for the state: the header wait is still blocked before the
    // time-out runs.
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Stands in for the 60 seconds going by. The time-out does more than fail the wait: it also
    // closes the delegate and its client, which is what brings the origin's connections down to
    // zero.
    timeouts.runAll();
    ASSERT_EQ(wait.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(wait.get(), "No response headers within 60000 ms: " + origin.url("/file"));
    EXPECT_TRUE(d->isClosed());
    EXPECT_TRUE(d->getKelvraClient()->isClosed());
    EXPECT_TRUE(eventually([&] { return origin.openConnectionCount() == 0; }));
    // Later waits fail at once, without a new time-out.
    EXPECT_NE(testsupport::messageOf([&] { d->waitForHeaders(); }), "<no failure>");
}

TEST_F(KelvraClientDownloadDelegateTest, CloseFromAnotherThreadEndsEveryWaitAndNeverQueuesBehindIt) {
    testsupport::OriginResource resource = testsupport::OriginResource::of(content);
    // Silent before its headers.
    resource.faults.delayBeforeHeaders = std::chrono::hours(1);
    origin.put("/file", resource);
    auto d = newDelegate("/file");
    d->download();
    d->schedule(util::RangeSet(util::Range(int64_t{0}, SIZE - 1)));
    auto waiter = [d] { return testsupport::messageOf([&] { d->waitForHeaders(); }); };
    auto first = std::async(std::launch::async, waiter);
    auto second = std::async(std::launch::async, waiter);
    // Each wait arms a time-out of its own, hence two. The waiter count is checked as well, so
    // that close() meets two threads that are really waiting.
    ASSERT_TRUE(eventually([&] { return timeouts.count() == 2 && d->getHeaderWaiterCount() == 2; }));
    ASSERT_TRUE(origin.waitForRequests(1, LIMIT));
    // The waits hold no lock of the delegate.
    EXPECT_EQ(Bounded::run([d] { (void)d->getFileSize(); (void)d->getState(); }, LIMIT), "ok");
    // If a waiter kept a lock that close() needs, this call would run into LIMIT and return
    // something other than "ok".
    EXPECT_EQ(Bounded::run([d] { d->close(); }, LIMIT), "ok");
    ASSERT_EQ(first.wait_for(LIMIT), std::future_status::ready);
    ASSERT_EQ(second.wait_for(LIMIT), std::future_status::ready);
    // Only the fact of a failure is required, not its wording.
    EXPECT_NE(first.get(), "<no failure>");
    EXPECT_NE(second.get(), "<no failure>");
    EXPECT_TRUE(d->getKelvraClient()->isClosed());
    // The time-outs of the ended waits do nothing now.
    timeouts.runAll();
    // Each ended wait has taken itself off the count, and the late time-outs have not disturbed
    // it.
    EXPECT_EQ(d->getHeaderWaiterCount(), 0);
}

TEST_F(KelvraClientDownloadDelegateTest, CloseEndsTheClientOnceAndIdentityIsTheFileName) {
    origin.putContent("/file", content);
    auto a = newDelegate("/file", "d/same.dat");
    auto b = newDelegate("/file", "d/same.dat");
    // The origin has nothing under /other, which does not matter because this delegate is never
    // started with download().
    auto c = newDelegate("/other", "d/other.dat");
    EXPECT_TRUE(*a == *b);
    // Equal delegates need equal hashes, or a hash-based container would treat two delegates for
    // one file as different keys.
    EXPECT_EQ(std::hash<AbstractDownloadDelegate>()(*a), std::hash<AbstractDownloadDelegate>()(*b));
    EXPECT_FALSE(*a == *c);
    // One shared cache file per name.
    EXPECT_EQ(a->getRaf(), b->getRaf());
    EXPECT_NE(a->getRaf(), c->getRaf());

    // Initial bytes count as available but not as new. Adding 100-149 joins 0-99 into 0-149, while
    // the new bytes are 100-149 alone.
    a->initializeAvailableBytes(util::RangeSet::parse("0-99,200-299"));
    a->addAvailableBytes(util::Range(int64_t{100}, int64_t{149}));
    EXPECT_EQ(a->getAvailableBytes().toString(), "0-149,200-299");
    EXPECT_EQ(a->getNewBytes().toString(), "100-149");

    EXPECT_TRUE(a->isStarted());
    // One close has to carry through to the client and the rate notifier, which the following
    // checks ask in turn.
    a->close();
    EXPECT_TRUE(a->isClosed());
    EXPECT_TRUE(a->getKelvraClient()->isClosed());
    EXPECT_TRUE(a->getRateNotifier()->isClosed());
    // A client closed twice would fail.
    EXPECT_EQ(testsupport::messageOf([&] { a->close(); }), "<no failure>");
}

TEST_F(KelvraClientDownloadDelegateTest, AsALiveEntryTheFinishedDownloadMovesToDiskAndTheDelegateCloses) {
    origin.putContent("/file", content);
    context->setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
    auto disk = std::make_shared<DurovoVezizFileStore>(dir / "cache", "cache", -1, *context);
    KelvraFileStoreImpl::Timing timing;
    timing.readerClosedWaitMillis = 1;
    auto files = KelvraFileStoreImpl::create(context, disk, timing);
    context->setFileStore(files);
    // The same name goes to the delegate and to put, so the store's record and the delegate refer
    // to one cache file.
    const std::string fileName = files->pickUniqueFileName(origin.url("/file"), 0);
    auto d = newDelegate("/file", fileName);
    {
        // The test holds the store's monitor while it registers the running download under its
        // URN.
        platform::Synchronized sync(files->getMonitor());
        files->put("urn:sha1:DELEGATE", d, fileName);
    }
    // The store hands back an entry of its own type around the delegate. From here on the test
    // drives the download through that entry, as a user of the store would.
    auto entry = std::dynamic_pointer_cast<KelvraFileEntry>(files->peek("urn:sha1:DELEGATE"));
    ASSERT_NE(entry, nullptr);
    entry->download();
    std::shared_ptr<platform::InputStream> in;
    {
        // The entry passes on the lock of its downloader, held over scheduling and opening just as
        // in the direct use of a delegate.
        platform::Synchronized sync(entry->getDownloaderLock());
        entry->schedule(util::RangeSet(util::Range(int64_t{0}, SIZE - 1)));
        in = entry->openStream();
    }
    // Nobody waits for the headers before the download has ended.
    EXPECT_TRUE(readAll(in) == content);
    in->close();
    // The move to disk runs on after the reader has closed. Until no life cycle is left, the
    // checks on the closed delegate and the stored entry would race with it.
    ASSERT_TRUE(eventually([&] { return files->getLifeCycleCount() == 0; }));
    // Asked for the first time only after the download has ended, the entry must still have its
    // headers to give.
    EXPECT_EQ(entry->waitForHeaders()->getResponseCode(), 200);
    EXPECT_TRUE(d->isClosed());
    EXPECT_TRUE(d->getKelvraClient()->isClosed());
    // Looked up afresh, because the question is what the store now holds and not what the earlier
    // entry remembers.
    auto stored = files->getFileEntry("urn:sha1:DELEGATE");
    ASSERT_NE(stored, nullptr);
    // Stored with its size.
    EXPECT_EQ(stored->getFileSize(), SIZE);
    EXPECT_TRUE(stored->getAvailableBytes().contains(int64_t{0}, SIZE - 1)) << stored->getAvailableBytes().toString();
    // Closed here, ahead of the fixture's destructor, which shuts down the file manager.
    files->close();
}

TEST(AbstractDownloadDelegateFileSize, FromResponseHeaders) {
    struct Case {
        int32_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        int64_t size;
    };
    // For 206 and 416 the size is the number after the slash of Content-Range, with blanks around
    // it allowed; for 200 it is Content-Length. A star, a missing slash, trailing letters, a
    // negative length or an absent header gives -1. So does 304, even with a Content-Length, since
    // that status is not a source for the size.
    const Case cases[] = {
        {206, {{"Content-Range", "bytes 0-99/1000"}}, 1000},
        {206, {{"Content-Range", "bytes 0-99/*"}}, -1},
        {206, {}, -1},
        {206, {{"Content-Range", "bytes 0-99"}}, -1},
        {206, {{"Content-Range", "bytes 0-99/ 1000 "}}, 1000},
        {206, {{"Content-Range", "bytes 0-99/12x"}}, -1},
        {416, {{"Content-Range", "bytes */500"}}, 500},
        {200, {{"Content-Length", "42"}}, 42},
        {200, {}, -1},
        {200, {{"Content-Length", "-3"}}, -1},
        {304, {{"Content-Length", "42"}}, -1},
    };
    for (const Case& c : cases) {
        net::EndToEndHeaders h(c.status, std::string("x"), std::nullopt);
        for (const auto& [name, value] : c.headers) h.addHeader(name, value);
        // The message shows the status with the headers, because several rows share a status and
        // differ only in their headers.
        EXPECT_EQ(AbstractDownloadDelegate::fileSizeOf(h), c.size) << c.status << " " << h.toString();
    }
}

}  // namespace
}  // namespace durovoveziz
