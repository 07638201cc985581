// The live download store and its life cycles: with a scripted delegate for
// the rules (flush, close, purge, shutdown), and with the real download
// client against the test origin for what reaches the disk.

#include "durovoveziz/DownloadDelegate.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/LoggingBridgeImpl.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManagerImpl.h"
#include "io/AccessEvent.h"
#include "io/AccessListener.h"
#include "io/CommitRaf.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "store/SimpleFileEntryFactory.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestDownloadDelegate.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "util/ThreadPool.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using durovoveziz::KelvraFileStoreImpl;
using LifeCycle = durovoveziz::KelvraFileStoreImpl::KelvraLifeCycle;
using testsupport::eventually;
namespace fs = std::filesystem;

namespace {

class Source : public kelvra::event::DownloadSource {};

// Records each "CacheQuery" line with whether the store's monitor was held
// by the writing thread at that moment.
class QueryLines : public log4cxx::AppenderSkeleton {
public:
    explicit QueryLines(const platform::Monitor& monitor) : monitor_(monitor) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    std::vector<std::pair<std::string, bool>> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.emplace_back(event->getRenderedMessage(), monitor_.isHeldByCurrentThread());
    }

private:
    const platform::Monitor& monitor_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> lines_;
};

// A delegate whose download ends when the test says so; its close ends a
// running download as canceled, as the real client's close does.
class ScriptedDelegate : public durovoveziz::DownloadDelegate, public io::AccessSource {
public:
    explicit ScriptedDelegate(bool closeEnds = true) : closeEnds_(closeEnds) {}

    void complete() { end("downloadCompleted"); }
    void fail() { end("downloadFailed"); }
    std::shared_ptr<platform::InputStream> openStream() override {
        ++open_;
        for (auto& l : access()) l->accessorOpened(io::AccessEvent(this, this, "reader"));
        return nullptr;
    }
    void closeReader() {
        --open_;
        for (auto& l : access()) l->accessorClosed(io::AccessEvent(this, this, "reader"));
    }
    void setAvailable(const util::RangeSet& s, int64_t size) {
        std::lock_guard<std::mutex> g(m_);
        avail_ = s;
        size_ = size;
    }

    std::shared_ptr<net::HttpHeaders> waitForHeaders() override { return nullptr; }
    void schedule(const util::RangeSet&) override {}
    void schedule(const util::Range&) override {}
    void setRequest(const std::shared_ptr<const net::HttpHeaders>&) override {}
    const platform::URL& getUrl() const override { return url_; }
    std::shared_ptr<io::CommitRaf> getRaf() override { return nullptr; }
    util::RangeSet getNewBytes() override { return getAvailableBytes(); }
    std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() override { return nullptr; }
    void finish(const std::optional<util::RangeSet>&) override {}
    void cancel() override {}
    void addAvailableBytes(const util::Range&) override {}
    void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& l) override {
        std::lock_guard<std::mutex> g(m_);
        download_.push_back(l);
    }
    void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& l) override {
        std::lock_guard<std::mutex> g(m_);
        download_.erase(std::remove(download_.begin(), download_.end(), l), download_.end());
    }
    void addAccessListener(const std::shared_ptr<io::AccessListener>& l) override {
        std::lock_guard<std::mutex> g(m_);
        access_.push_back(l);
    }
    void removeAccessListener(const std::shared_ptr<io::AccessListener>& l) override {
        std::lock_guard<std::mutex> g(m_);
        access_.erase(std::remove(access_.begin(), access_.end(), l), access_.end());
    }
    void initializeAvailableBytes(const util::RangeSet&) override {}
    bool hasOpenStreams() override { return open_ > 0; }
    platform::Monitor& getLock() override { return lock_; }
    int64_t getFileSize() override {
        std::lock_guard<std::mutex> g(m_);
        return size_;
    }
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() override { return nullptr; }
    util::RangeSet getAvailableBytes() override {
        std::lock_guard<std::mutex> g(m_);
        return avail_;
    }
    void download() override {}
    void close() override {
        ++closes;
        if (closeEnds_) end("downloadCanceled");
    }
    size_t listenerCount() {
        std::lock_guard<std::mutex> g(m_);
        return download_.size() + access_.size();
    }
    std::atomic<int> closes{0};

private:
    std::vector<std::shared_ptr<io::AccessListener>> access() {
        std::lock_guard<std::mutex> g(m_);
        return access_;
    }
    void end(const std::string& what) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (ended_) return;
            ended_ = true;
        }
        std::vector<std::shared_ptr<kelvra::event::DownloadListener>> ls;
        {
            std::lock_guard<std::mutex> g(m_);
            ls = download_;
        }
        kelvra::event::DownloadEvent e(source_, std::nullopt, nullptr);
        for (auto& l : ls) {
            if (what == "downloadCompleted") l->downloadCompleted(e);
            if (what == "downloadFailed") l->downloadFailed(e);
            if (what == "downloadCanceled") l->downloadCanceled(e);
        }
    }

    const bool closeEnds_;
    const platform::URL url_{"http://127.0.0.1/"};
    std::mutex m_;
    platform::Monitor lock_;
    std::vector<std::shared_ptr<kelvra::event::DownloadListener>> download_;
    std::vector<std::shared_ptr<io::AccessListener>> access_;
    std::atomic<int> open_{0};
    util::RangeSet avail_;
    int64_t size_ = -1;
    bool ended_ = false;
    const std::shared_ptr<Source> source_ = std::make_shared<Source>();
};

class KelvraFileStoreImplTest : public ::testing::Test {
protected:
    KelvraFileStoreImplTest() {
        context->setBaseDir(dir.path());
        context->setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
        context->setRafManager(manager);
        context->setMaxKeepAliveEntries(25);
    }
    ~KelvraFileStoreImplTest() override {
        if (files) files->close();
        manager->shutdown();
    }

    // The disk store over base/cache and the live store over it.
    void open(KelvraFileStoreImpl::Timing timing = fast()) {
        disk = std::make_shared<durovoveziz::DurovoVezizFileStore>(dir / "cache", "cache", -1, *context);
        files = KelvraFileStoreImpl::create(context, disk, timing);
        context->setFileStore(files);
    }
    static KelvraFileStoreImpl::Timing fast() {
        KelvraFileStoreImpl::Timing t;
        t.readerClosedWaitMillis = 1;
        t.shutdownWaitMillis = 10000;
        return t;
    }
    std::shared_ptr<durovoveziz::KelvraFileEntry> live(const std::string& urn) {
        return std::dynamic_pointer_cast<durovoveziz::KelvraFileEntry>(files->peek(urn));
    }
    bool closedAll() { return files->getLifeCycleCount() == 0; }

    testsupport::TempDir dir{"live-store-test"};
    std::shared_ptr<durovoveziz::DurovoVezizContext> context = std::make_shared<durovoveziz::DurovoVezizContext>();
    std::shared_ptr<durovoveziz::RafManagerImpl> manager =
        std::make_shared<durovoveziz::RafManagerImpl>(50, std::make_shared<store::SimpleFileEntryFactory>());
    std::shared_ptr<durovoveziz::DurovoVezizFileStore> disk;
    std::shared_ptr<KelvraFileStoreImpl> files;
};

TEST_F(KelvraFileStoreImplTest, CompletedWithoutReaderIsFlushedAndClosed) {
    open();
    auto d = std::make_shared<ScriptedDelegate>();
    d->setAvailable(util::RangeSet(util::Range(int64_t{0}, int64_t{99})), 100);
    files->put("urn:a", d, "20260101/00/a-0-0.dat");
    files->link("urn:a", "urn:a2");
    files->link("urn:a", "urn:a3");
    ASSERT_NE(live("urn:a"), nullptr);
    EXPECT_EQ(files->getLifeCycleCount(), 1u);
    d->complete();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
    EXPECT_EQ(d->closes, 1);
    EXPECT_EQ(d->listenerCount(), 0u);
    // One disk record under all three keys, none in the primary.
    for (const char* k : {"urn:a", "urn:a2", "urn:a3"}) {
        EXPECT_FALSE(files->getPrimary()->containsKey(k)) << k;
        ASSERT_TRUE(disk->containsKey(k)) << k;
        EXPECT_EQ(disk->getEntry(k)->getUniqueId(), "20260101/00/a-0-0.dat");
    }
    EXPECT_EQ(disk->getStorageCost(), 100);
}

TEST_F(KelvraFileStoreImplTest, ReaderKeepsTheFlushedEntryOpenUntilItCloses) {
    open();
    auto d = std::make_shared<ScriptedDelegate>();
    files->put("urn:b", d, "20260101/00/b-0-0.dat");
    live("urn:b")->openStream();
    d->complete();
    ASSERT_TRUE(eventually([&] { return disk->containsKey("urn:b"); }));
    EXPECT_EQ(files->getLifeCycleCount(), 1u);
    EXPECT_EQ(d->closes, 0);
    d->closeReader();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
    EXPECT_EQ(d->closes, 1);
}

// An unknown size with bytes open upwards costs 1.
TEST_F(KelvraFileStoreImplTest, FailedDownloadIsFlushedWithItsBytes) {
    open();
    auto d = std::make_shared<ScriptedDelegate>();
    util::RangeSet open;
    open.add(util::Range(int64_t{0}, true));
    d->setAvailable(open, -1);
    files->put("urn:c", d, "20260101/00/c-0-0.dat");
    d->fail();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
    auto e = disk->getEntry("urn:c");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getAccessStatistics()->getStorageCost(), 1);
}

// The only reader goes and none comes back: with a keep-alive bound of 1 the
// download is purged at once, ends as canceled, is flushed and closed.
TEST_F(KelvraFileStoreImplTest, IdleDownloadIsPurged) {
    context->setMaxKeepAliveEntries(1);
    open();
    auto d = std::make_shared<ScriptedDelegate>();
    files->put("urn:d", d, "20260101/00/d-0-0.dat");
    live("urn:d")->openStream();
    d->closeReader();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
    EXPECT_GE(d->closes, 1);
    EXPECT_TRUE(disk->containsKey("urn:d"));
    EXPECT_EQ(files->getPurgableCount(), 0u);
}

// Readers that go while the download runs wait out their grace time on the
// store's timer: a burst of them parks no pooled thread, and none of their
// purge checks runs before its time.
TEST_F(KelvraFileStoreImplTest, ClosedReadersWaitOnTheTimerNotOnPooledThreads) {
    context->setMaxKeepAliveEntries(1);
    KelvraFileStoreImpl::Timing t = fast();
    t.readerClosedWaitMillis = 3600 * 1000;
    open(t);
    auto d = std::make_shared<ScriptedDelegate>();
    files->put("urn:r", d, "20260101/00/r-0-0.dat");
    const auto pool = util::ThreadPool::getDefault();
    const int32_t created = util::ThreadPool::getThreadsCreated();
    const int32_t idle = pool->getIdleCount();
    constexpr size_t readers = 64;
    for (size_t i = 0; i < readers; ++i) {
        live("urn:r")->openStream();
        d->closeReader();
    }
    ASSERT_TRUE(eventually([&] { return files->getWaitingReaderChecks() == readers; }));
    // Every worker the closes needed is back in the pool (a parked one
    // would be busy for the hour).
    EXPECT_TRUE(
        eventually([&] { return pool->getIdleCount() >= idle + (util::ThreadPool::getThreadsCreated() - created); }));
    // With a keep-alive bound of 1 a check that ran would have purged it.
    EXPECT_EQ(d->closes, 0);
    EXPECT_EQ(files->getLifeCycleCount(), 1u);
}

// A flush that fails (the disk store refuses the record) removes the live
// record. The life cycle then closes when its last reader goes; before, it
// stayed STARTED for ever and every close of the store gave up on it.
TEST_F(KelvraFileStoreImplTest, FailedFlushClosesWithTheLastReader) {
    open();
    auto d = std::make_shared<ScriptedDelegate>(false);
    // Too many ranges for one record of the page database.
    util::RangeSet fragmented;
    for (int64_t i = 0; i < 3000; ++i) fragmented.add(i * 10, i * 10 + 4);
    d->setAvailable(fragmented, 30000);
    files->put("urn:e", d, "20260101/00/e-0-0.dat");
    live("urn:e")->openStream();
    d->complete();
    ASSERT_TRUE(eventually([&] { return !files->getPrimary()->containsKey("urn:e"); }));
    EXPECT_FALSE(disk->containsKey("urn:e"));
    EXPECT_EQ(files->getLifeCycleCount(), 1u);
    d->closeReader();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
}

// A download that never ends: close gives up after its wait, and still
// closes both stores, so that what was flushed before is on disk at once.
TEST_F(KelvraFileStoreImplTest, CloseGivesUpOnADownloadThatNeverEndsAndStillWritesTheStores) {
    KelvraFileStoreImpl::Timing t = fast();
    t.shutdownWaitMillis = 200;
    t.shutdownWaitStepMillis = 50;
    open(t);
    // Flushed one after the other: the write-behind stores write the first
    // pair at once and pace the rest, so these wait in their queues.
    std::vector<std::shared_ptr<ScriptedDelegate>> done;
    for (int i = 0; i < 4; ++i) {
        done.push_back(std::make_shared<ScriptedDelegate>());
        done.back()->setAvailable(util::RangeSet(util::Range(int64_t{0}, int64_t{9})), 10);
        files->put("urn:done" + std::to_string(i), done.back(), "20260101/00/done-0-" + std::to_string(i) + ".dat");
        done.back()->complete();
        ASSERT_TRUE(eventually([&] { return closedAll(); }));
    }

    auto stuck = std::make_shared<ScriptedDelegate>(false);
    files->put("urn:stuck", stuck, "20260101/00/stuck-0-0.dat");
    files->close();
    EXPECT_EQ(stuck->closes, 1);
    EXPECT_EQ(files->getLifeCycleCount(), 1u);

    // The state on disk now, as a process killed at this moment leaves it.
    durovoveziz::DurovoVezizFileStore reopened(dir / "cache", "cache", -1, *context);
    for (int i = 0; i < 4; ++i) {
        auto e = reopened.getEntry("urn:done" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->getUniqueId(), "20260101/00/done-0-" + std::to_string(i) + ".dat");
    }
    reopened.close();
    files.reset();
}

TEST_F(KelvraFileStoreImplTest, LookupsAskThePrimaryFirstAndLogTheQuery) {
    auto bridge = std::make_shared<durovoveziz::LoggingBridgeImpl>();
    bridge->setContext(context);
    context->setLogger(bridge);
    open();
    const log4cxx::LoggerPtr category = platform::Logging::getLogger("CacheQuery");
    const log4cxx::LevelPtr previous = category->getLevel();
    category->setLevel(log4cxx::Level::getInfo());
    auto lines = std::make_shared<QueryLines>(files->getMonitor());
    category->addAppender(lines);
    struct Restore {
        const log4cxx::LoggerPtr& category;
        const std::shared_ptr<QueryLines>& lines;
        const log4cxx::LevelPtr& previous;
        ~Restore() {
            category->removeAppender(lines);
            category->setLevel(previous);
        }
    } restore{category, lines, previous};

    EXPECT_EQ(files->get("urn:none"), nullptr);
    auto d = std::make_shared<ScriptedDelegate>();
    files->put("urn:f", d, "20260101/00/f-0-0.dat");
    EXPECT_NE(std::dynamic_pointer_cast<durovoveziz::KelvraFileEntry>(files->getFileEntry("urn:f")), nullptr);
    d->complete();
    ASSERT_TRUE(eventually([&] { return closedAll(); }));
    EXPECT_NE(std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(files->getFileEntry("urn:f")), nullptr);

    // Every look-up is logged, and never while the store's monitor is held:
    // readers of the store do not wait for one another's log line.
    const std::vector<std::pair<std::string, bool>> expected{
        {"KelvraFileStore miss", false}, {"KelvraFileStore hit", false}, {"KelvraFileStore hit", false}};
    EXPECT_EQ(lines->lines(), expected);
}

// With the real client against the test origin.
class KelvraFileStoreDownloadTest : public KelvraFileStoreImplTest {
protected:
    KelvraFileStoreDownloadTest() { origin.putContent("/file", content); }
    ~KelvraFileStoreDownloadTest() override { origin.stop(); }

    // Registers a download of the origin's file as the cache connection does.
    std::shared_ptr<testsupport::TestDownloadDelegate> start(const std::string& urn, std::string& fileName) {
        fileName = files->pickUniqueFileName(origin.url("/file"), store::AbstractObjectStoreEntry::currentTimeMillis());
        std::shared_ptr<io::CommitRaf> handle;
        {
            platform::Synchronized sync(manager->getLock());
            handle = manager->createSharedRaf(fileName, files->getBaseDir() / fileName, nullptr, SIZE);
        }
        auto client = kelvra::KelvraClient::getInstance();
        const platform::URL url(origin.url("/file"));
        client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, SIZE));
        client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>());
        client->addSource(url);
        client->schedule(util::RangeSet(util::Range(int64_t{0}, SIZE - 1)));
        auto delegate = std::make_shared<testsupport::TestDownloadDelegate>(client, handle, SIZE);
        {
            platform::Synchronized sync(files->getMonitor());
            files->put(urn, delegate, fileName);
        }
        return delegate;
    }
    static std::string readAll(const std::shared_ptr<platform::InputStream>& in) {
        std::string out;
        uint8_t buf[8192];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
        return out;
    }
    // A new process: new stores over the same directory.
    void restart() {
        files->close();
        files.reset();
        manager->shutdown();
        manager = std::make_shared<durovoveziz::RafManagerImpl>(50, std::make_shared<store::SimpleFileEntryFactory>());
        context = std::make_shared<durovoveziz::DurovoVezizContext>();
        context->setBaseDir(dir.path());
        context->setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
        context->setRafManager(manager);
        open();
    }

    static constexpr int64_t SIZE = 300000;
    const std::string content = testsupport::pattern(SIZE, 3);
    testsupport::TestOrigin origin;
};

TEST_F(KelvraFileStoreDownloadTest, FinishedDownloadIsOnDiskAfterARestart) {
    open();
    std::string fileName;
    start("urn:sha1:FILE", fileName);
    auto entry = live("urn:sha1:FILE");
    ASSERT_NE(entry, nullptr);
    auto in = entry->openStream();
    entry->download();
    EXPECT_TRUE(readAll(in) == content);
    in->close();
    ASSERT_TRUE(eventually([&] { return closedAll(); }, std::chrono::seconds(30)));

    restart();
    auto found = std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(files->getFileEntry("urn:sha1:FILE"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getFileSize(), SIZE);
    auto again = found->openStream();
    EXPECT_TRUE(readAll(again) == content);
    again->close();
    EXPECT_EQ(disk->getStorageCost(), SIZE);
}

TEST_F(KelvraFileStoreDownloadTest, RestartDuringADownloadFindsThePartialFile) {
    testsupport::OriginResource r = testsupport::OriginResource::of(content);
    r.faults.bytesPerSecond = 100000;
    origin.put("/file", r);
    open();
    std::string fileName;
    auto delegate = start("urn:sha1:PART", fileName);
    auto entry = live("urn:sha1:PART");
    entry->download();
    const util::RangeSet whole(util::Range(int64_t{0}, SIZE - 1));
    const auto held = [&] { return entry->getAvailableBytes().intersect(whole).size(); };
    ASSERT_TRUE(eventually([&] { return held() >= 100000; }, std::chrono::seconds(30)))
        << entry->getAvailableBytes().toString();
    const util::RangeSet before = entry->getAvailableBytes();
    entry.reset();

    restart();
    auto found = files->getFileEntry("urn:sha1:PART");
    ASSERT_NE(found, nullptr);
    // At least the bytes that had arrived, not the whole file.
    const util::RangeSet avail = found->getAvailableBytes();
    EXPECT_TRUE(avail.contains(before)) << avail.toString() << " vs " << before.toString();
    EXPECT_FALSE(avail.contains(int64_t{0}, SIZE - 1)) << avail.toString();
    EXPECT_EQ(found->getFileSize(), SIZE);
    // And the first of them read back as they were fetched.
    const util::Range firstRange = avail.getFirst();
    ASSERT_EQ(firstRange.getMin(), 0);
    const auto n = static_cast<int32_t>(firstRange.size());
    auto in = found->openStream();
    std::string first(static_cast<size_t>(n), '\0');
    int32_t got = 0;
    while (got < n) {
        const int32_t r = in->read(reinterpret_cast<uint8_t*>(first.data()), got, n - got);
        ASSERT_GT(r, 0);
        got += r;
    }
    in->close();
    EXPECT_TRUE(first == content.substr(0, static_cast<size_t>(n)));
}

}  // namespace
