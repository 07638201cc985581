#include "durovoveziz/DurovoVezizContext.h"

#include "durovoveziz/GlobalStats.h"
#include "durovoveziz/LoggingBridgeImpl.h"
#include "durovoveziz/NopLoggerImpl.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace durovoveziz {
namespace {

using testsupport::eventually;
using testsupport::LogCapture;

constexpr const char* CONTEXT_LOGGER = "com.ravazivadazizod.durovoveziz.DurovoVezizContext";

// Raises a logger to a level for a scope.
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

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(DurovoVezizContextTest, DefaultsAfterConstruction) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    EXPECT_EQ(ctx->getFileCacheMaxSize(), 104857600);
    EXPECT_EQ(ctx->getMaxKeepAliveEntries(), 25);
    EXPECT_EQ(ctx->getMetadataCacheMaxEntries(), 10000);
    EXPECT_EQ(ctx->getMaxOpenRafs(), 50);
    EXPECT_EQ(ctx->getNumConnections(), 8);
    EXPECT_FALSE(ctx->getLogger());
    EXPECT_FALSE(ctx->getRafManager());
    EXPECT_EQ(ctx->getTimer()->getThread()->getName(), "DurovoVezizTimer");
    EXPECT_TRUE(ctx->getTimer()->getThread()->isDaemon());
    EXPECT_THROW(ctx->getStrategySelector(), platform::IllegalStateException);

    EXPECT_FALSE(ctx->setProperty("k", "v"));
    EXPECT_EQ(ctx->setProperty("k", "w"), "v");
    EXPECT_EQ(ctx->getProperty("k"), "w");
    EXPECT_FALSE(ctx->getProperty("absent"));

    EXPECT_FALSE(ctx->getAttribute("a").has_value());
    auto value = std::make_shared<int>(7);
    EXPECT_FALSE(ctx->setAttribute("a", value).has_value());
    auto previous = ctx->setAttribute("a", std::make_shared<int>(8));
    EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(previous), value);
    EXPECT_EQ(*std::any_cast<std::shared_ptr<int>>(ctx->getAttribute("a")), 8);
}

// Two threads on one URI are serialised, a third URI is never held up, and
// the lock table is empty once nobody holds or waits.
TEST(DurovoVezizContextTest, LocksSerialiseOneUriAndLeaveNoRecords) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    const std::string uri = "http://127.0.0.1/a";
    ASSERT_TRUE(ctx->acquireLock(uri));
    EXPECT_EQ(ctx->getUriLockCount(), 1u);

    std::atomic<bool> secondHas{false};
    std::atomic<bool> secondDone{false};
    auto second = platform::Thread::create([&] {
        ctx->acquireLock(uri);
        secondHas = true;
        ctx->releaseLock(uri);
        secondDone = true;
    });
    second->start();

    // Another URI goes through while the first is held.
    ASSERT_TRUE(ctx->acquireLock("http://127.0.0.1/b"));
    ctx->releaseLock("http://127.0.0.1/b");

    // The second thread waits on the record and has not got the lock.
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == 1; }));
    EXPECT_FALSE(secondHas.load());
    EXPECT_EQ(ctx->getUriLockCount(), 1u);

    ctx->releaseLock(uri);
    second->join();
    EXPECT_TRUE(secondHas.load());
    EXPECT_TRUE(secondDone.load());
    EXPECT_EQ(ctx->getUriLockCount(), 0u);

    // A release of a URI nobody locked does nothing.
    ctx->releaseLock("http://127.0.0.1/never");
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
}

// Idle records leave the table and their slots are used again for other
// URIs: a slot comes back free, holds its new URI alone, and the table is
// empty whenever nobody holds or waits, however many URIs passed through.
TEST(DurovoVezizContextTest, LockSlotsOfIdleRecordsComeBackFree) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    const auto uri = [](int round, int i) {
        return "http://127.0.0.1/r" + std::to_string(round) + "/" + std::to_string(i);
    };
    struct Case {
        const char* name;
        bool exclusive;
    };
    const Case cases[] = {{"exclusive", true}, {"shared", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            // More URIs at once than slots are kept.
            constexpr int COUNT = 20;
            for (int i = 0; i < COUNT; ++i) {
                if (c.exclusive) ASSERT_TRUE(ctx->acquireLock(uri(round, i), 1));
                else ASSERT_TRUE(ctx->acquireSharedLock(uri(round, i), 1));
            }
            EXPECT_EQ(ctx->getUriLockCount(), static_cast<size_t>(COUNT));
            for (int i = 0; i < COUNT; ++i) {
                // Held: a writer gives up; a reader joins a reader only.
                EXPECT_FALSE(ctx->acquireLock(uri(round, i), 1));
                EXPECT_EQ(ctx->acquireSharedLock(uri(round, i), 1), !c.exclusive);
                if (!c.exclusive) ctx->releaseSharedLock(uri(round, i));
            }
            for (int i = 0; i < COUNT; ++i) {
                if (c.exclusive) ctx->releaseLock(uri(round, i));
                else ctx->releaseSharedLock(uri(round, i));
            }
            EXPECT_EQ(ctx->getUriLockCount(), 0u);
            // Releases of what nobody holds find nothing and change nothing.
            ctx->releaseLock(uri(round, 0));
            ctx->releaseSharedLock(uri(round, 0));
            EXPECT_EQ(ctx->getUriLockCount(), 0u);
        }
        // A recycled slot under a new URI is free, and its old URI is not
        // held by it.
        ASSERT_TRUE(ctx->acquireLock("http://127.0.0.1/new", 1));
        EXPECT_TRUE(ctx->acquireLock(uri(2, 0), 1));
        EXPECT_FALSE(ctx->acquireSharedLock("http://127.0.0.1/new", 1));
        ctx->releaseLock(uri(2, 0));
        ctx->releaseLock("http://127.0.0.1/new");
        EXPECT_EQ(ctx->getUriLockCount(), 0u);
    }
}

TEST(DurovoVezizContextTest, TimedAndInterruptedWaitsGiveUpAndLeaveNoRecords) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    const std::string uri = "http://127.0.0.1/a";
    ASSERT_TRUE(ctx->acquireLock(uri));
    EXPECT_FALSE(ctx->acquireLock(uri, 20));
    EXPECT_EQ(ctx->getUriLockCount(), 1u);

    std::atomic<bool> interrupted{false};
    auto waiter = platform::Thread::create([&] {
        try {
            ctx->acquireLock(uri);
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    });
    waiter->start();
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == 1; }));
    waiter->interrupt();
    waiter->join();
    EXPECT_TRUE(interrupted.load());
    // The holder still has it.
    EXPECT_FALSE(ctx->acquireLock(uri, 1));
    ctx->releaseLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
    EXPECT_TRUE(ctx->acquireLock(uri, 1));
    ctx->releaseLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
}

TEST(DurovoVezizContextTest, EveryWaiterGetsTheLockInTurnAlsoWhenOneGivesUp) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    const std::string uri = "http://127.0.0.1/many";
    ASSERT_TRUE(ctx->acquireLock(uri));
    constexpr int WAITERS = 6;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::shared_ptr<platform::Thread>> threads;
    for (int i = 0; i < WAITERS; ++i) {
        threads.push_back(platform::Thread::create([&] {
            ctx->acquireLock(uri);
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            --inside;
            ctx->releaseLock(uri);
            ++done;
        }));
        threads.back()->start();
    }
    std::atomic<bool> gaveUp{false};
    auto quitter = platform::Thread::create([&] {
        try {
            ctx->acquireLock(uri);
            ctx->releaseLock(uri);
        } catch (const platform::InterruptedException&) {
            gaveUp = true;
        }
    });
    quitter->start();
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == WAITERS + 1; }));
    // The release wakes one waiter; the quitter leaving at the same time
    // must not leave the others asleep on a free lock.
    quitter->interrupt();
    ctx->releaseLock(uri);
    quitter->join();
    for (auto& t : threads) t->join();
    EXPECT_EQ(done.load(), WAITERS);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
}

// Readers of one URI hold its lock together; a writer waits for them and
// they for it; a waiting writer keeps new readers out until it has had its
// turn, and a writer that gives up lets them in again.
TEST(DurovoVezizContextTest, SharedHoldsRunTogetherAndExcludeWriters) {
    auto ctx = std::make_shared<DurovoVezizContext>();
    const std::string uri = "http://127.0.0.1/a";
    ASSERT_TRUE(ctx->acquireSharedLock(uri));
    ASSERT_TRUE(ctx->acquireSharedLock(uri, 1));
    EXPECT_EQ(ctx->getUriLockCount(), 1u);
    // Readers keep a writer out, however many.
    EXPECT_FALSE(ctx->acquireLock(uri, 20));
    ctx->releaseSharedLock(uri);
    EXPECT_FALSE(ctx->acquireLock(uri, 20));

    std::atomic<bool> writerHas{false};
    auto writer = platform::Thread::create([&] {
        ctx->acquireLock(uri);
        writerHas = true;
        ctx->releaseLock(uri);
    });
    writer->start();
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == 1; }));
    // The waiting writer keeps a new reader out although a reader holds the
    // lock.
    EXPECT_FALSE(ctx->acquireSharedLock(uri, 20));
    EXPECT_FALSE(writerHas.load());
    // A request for a reader's hold queues as a writer behind it.
    std::atomic<DurovoVezizContext::LockHold> read{DurovoVezizContext::LockHold::NONE};
    auto reader = platform::Thread::create([&] {
        read = ctx->acquireReadLock(uri, 0);
        if (read == DurovoVezizContext::LockHold::EXCLUSIVE) ctx->releaseLock(uri);
        else ctx->releaseSharedLock(uri);
    });
    reader->start();
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == 2; }));
    ctx->releaseSharedLock(uri);
    writer->join();
    reader->join();
    EXPECT_TRUE(writerHas.load());
    EXPECT_EQ(read.load(), DurovoVezizContext::LockHold::EXCLUSIVE);
    // Without a writer it is a reader's hold.
    EXPECT_EQ(ctx->acquireReadLock(uri, 1), DurovoVezizContext::LockHold::SHARED);
    EXPECT_EQ(ctx->acquireReadLock(uri, 1), DurovoVezizContext::LockHold::SHARED);
    ctx->releaseSharedLock(uri);
    ctx->releaseSharedLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);

    // A writer holds readers out; one that gave up waiting lets them in.
    ASSERT_TRUE(ctx->acquireLock(uri));
    EXPECT_FALSE(ctx->acquireSharedLock(uri, 20));
    ctx->releaseLock(uri);
    ASSERT_TRUE(ctx->acquireSharedLock(uri));
    std::atomic<bool> writerGaveUp{false};
    auto impatient = platform::Thread::create([&] { writerGaveUp = !ctx->acquireLock(uri, 300); });
    impatient->start();
    ASSERT_TRUE(eventually([&] { return ctx->getUriLockWaiters(uri) == 1 || writerGaveUp.load(); }));
    std::atomic<bool> readerHas{false};
    auto lateReader = platform::Thread::create([&] {
        ctx->acquireSharedLock(uri);
        readerHas = true;
        ctx->releaseSharedLock(uri);
    });
    lateReader->start();
    // The reader waits behind the writer, and is woken when the writer
    // leaves, while the first reader still holds the lock.
    impatient->join();
    EXPECT_TRUE(writerGaveUp.load());
    EXPECT_TRUE(eventually([&] { return readerHas.load(); }));
    lateReader->join();

    // Releases of the wrong kind, or of a URI nobody holds, change nothing.
    ctx->releaseLock(uri);
    EXPECT_FALSE(ctx->acquireLock(uri, 1));
    ctx->releaseSharedLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
    ctx->releaseSharedLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
    EXPECT_TRUE(ctx->acquireLock(uri, 1));
    ctx->releaseSharedLock(uri);
    EXPECT_FALSE(ctx->acquireSharedLock(uri, 1));
    ctx->releaseLock(uri);
    EXPECT_EQ(ctx->getUriLockCount(), 0u);
}

TEST(DurovoVezizContextTest, LockLinesAtDebug) {
    LevelScope level(CONTEXT_LOGGER, log4cxx::Level::getDebug());
    LogCapture debug(CONTEXT_LOGGER, log4cxx::Level::DEBUG_INT);
    auto ctx = std::make_shared<DurovoVezizContext>();
    ctx->acquireLock("u");
    ctx->releaseLock("u");
    EXPECT_TRUE(contains(debug.lines(), "requesting lock for 'u'"));
    EXPECT_TRUE(contains(debug.lines(), "releasing lock for 'u'"));
}

TEST(DurovoVezizContextTest, TimerCancelOnlyWarnsAndTheTimerRuns) {
    LogCapture warnings(CONTEXT_LOGGER);
    auto ctx = std::make_shared<DurovoVezizContext>();
    util::NameableTimer& asTimer = *ctx->getTimer();
    asTimer.cancel();
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0].rfind("DCCTimer cancel attempt at ", 0), 0u) << warnings.lines()[0];
    EXPECT_NE(warnings.lines()[0].find("DurovoVezizContextTest.cpp"), std::string::npos) << warnings.lines()[0];

    std::atomic<bool> ran{false};
    class Task : public util::TimerTask {
    public:
        explicit Task(std::atomic<bool>& ran) : ran_(ran) {}
        void run() override { ran_ = true; }

    private:
        std::atomic<bool>& ran_;
    };
    ctx->getTimer()->schedule(std::make_shared<Task>(ran), 0);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(DurovoVezizContextTest, CacheQueriesAndCategoriesThroughTheBridge) {
    LevelScope level("CacheQuery", log4cxx::Level::getInfo());
    LogCapture queries("CacheQuery", log4cxx::Level::INFO_INT);
    LogCapture defaults("DurovoVeziz", log4cxx::Level::INFO_INT);
    LevelScope defaultLevel("DurovoVeziz", log4cxx::Level::getInfo());
    LogCapture invalid("DurovoVeziz", log4cxx::Level::WARN_INT);

    auto ctx = std::make_shared<DurovoVezizContext>();
    auto bridge = std::make_shared<LoggingBridgeImpl>();
    bridge->setContext(ctx);
    ctx->setLogger(bridge);
    ctx->logCacheQuery("MetaData", "http://127.0.0.1/any", true);
    ctx->logCacheQuery("File", "http://127.0.0.1/any", false);
    ASSERT_EQ(queries.lines().size(), 2u);
    EXPECT_EQ(queries.lines()[0], "MetaData hit");
    EXPECT_EQ(queries.lines()[1], "File miss");

    // A category the bridge did not make: the warning, then the message
    // through the default logger.
    auto foreign = NopLoggerImpl().getCategory("x");
    ctx->log(foreign, "through the default");
    ASSERT_EQ(invalid.lines().size(), 1u);
    EXPECT_NE(invalid.lines()[0].find("Invalid Category class type ("), std::string::npos);
    EXPECT_NE(invalid.lines()[0].find("); using default category."), std::string::npos);
    EXPECT_TRUE(contains(defaults.lines(), "through the default"));

    // The do-nothing logger hands out one category for every name.
    NopLoggerImpl nop;
    EXPECT_EQ(nop.getCategory("a"), nop.getCategory("b"));
}

// The cache-query line is made only for a logger that writes it: a logger
// that says its category is off gets no call at all; the bridge follows its
// library logger's level as it changes.
TEST(DurovoVezizContextTest, CacheQueryLinesOnlyForALoggerThatWritesThem) {
    class CountingLogger : public Logger {
    public:
        class Named : public Category {};
        std::shared_ptr<Category> getCategory(const std::string&) override { return category; }
        void log(const std::shared_ptr<Category>& c, const std::string& m) override {
            EXPECT_EQ(c, category);
            lines.push_back(m);
        }
        void log(const std::shared_ptr<Category>&, const std::string& m, std::exception_ptr) override {
            lines.push_back(m);
        }
        void log(const std::string& m) override { lines.push_back(m); }
        void log(const std::string& m, std::exception_ptr) override { lines.push_back(m); }
        void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
        bool isEnabled(const std::shared_ptr<Category>& c) override {
            EXPECT_EQ(c, category);
            ++asked;
            return enabled;
        }
        std::shared_ptr<Category> category = std::make_shared<Named>();
        std::vector<std::string> lines;
        int asked = 0;
        bool enabled = false;
    };
    auto ctx = std::make_shared<DurovoVezizContext>();
    // No logger: nothing to do.
    ctx->logCacheQuery("MetaData", "k", true);
    auto counting = std::make_shared<CountingLogger>();
    ctx->setLogger(counting);
    ctx->logCacheQuery("MetaData", "k", true);
    EXPECT_EQ(counting->asked, 1);
    EXPECT_TRUE(counting->lines.empty());
    counting->enabled = true;
    ctx->logCacheQuery(std::string("KelvraFileStore"), "k", false);
    ctx->logCacheQuery("MetaData", "k", true);
    EXPECT_EQ(counting->lines, (std::vector<std::string>{"KelvraFileStore miss", "MetaData hit"}));

    // The bridge: off, then on, then off again at the library's level.
    auto bridge = std::make_shared<LoggingBridgeImpl>();
    auto category = bridge->getCategory("CacheQuery");
    LogCapture queries("CacheQuery", log4cxx::Level::INFO_INT);
    {
        LevelScope off("CacheQuery", log4cxx::Level::getWarn());
        EXPECT_FALSE(bridge->isEnabled(category));
    }
    {
        LevelScope on("CacheQuery", log4cxx::Level::getInfo());
        EXPECT_TRUE(bridge->isEnabled(category));
    }
    EXPECT_FALSE(NopLoggerImpl().isEnabled(category));
    // A category the bridge did not make is written (with its warning).
    EXPECT_TRUE(bridge->isEnabled(NopLoggerImpl().getCategory("x")));
    ctx->setLogger(bridge);
    ctx->setCacheCategory(category);
    {
        LevelScope off("CacheQuery", log4cxx::Level::getWarn());
        ctx->logCacheQuery("MetaData", "k", true);
    }
    {
        LevelScope on("CacheQuery", log4cxx::Level::getInfo());
        ctx->logCacheQuery("MetaData", "k", false);
    }
    EXPECT_EQ(queries.lines(), std::vector<std::string>{"MetaData miss"});
}

TEST(GlobalStatsTest, CountsOnlyWithDebugOn) {
    // The counters live for the whole process: the test looks at changes.
    const std::string name = "GlobalStatsTest counter";
    const int64_t before = GlobalStats::getLong(name);
    GlobalStats::incLong(name);
    EXPECT_EQ(GlobalStats::getLong(name), before);
    {
        LevelScope level("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::getDebug());
        LogCapture debug("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::DEBUG_INT);
        GlobalStats::incLong(name);
        GlobalStats::incLong(name);
        EXPECT_EQ(GlobalStats::getLong(name), before + 2);
        GlobalStats::log("Report");
        ASSERT_EQ(debug.lines().size(), 1u);
        EXPECT_NE(debug.lines()[0].find("\nReport\n"), std::string::npos);
        EXPECT_NE(debug.lines()[0].find(name + " : " + std::to_string(before + 2) + "\n"), std::string::npos);
    }
    LevelScope level("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::getInfo());
    LogCapture debug("com.ravazivadazizod.durovoveziz.GlobalStats", log4cxx::Level::DEBUG_INT);
    GlobalStats::log("Report");
    EXPECT_TRUE(debug.lines().empty());
}

TEST(GlobalStatsTest, ReportShowsTotalsAndWhatIsNewSinceTheLastRun) {
    GlobalStats::ReportTask task;
    EXPECT_EQ(task.report(10, 25), "Total Requests=10, Total Overhead=25, New Requests=10, New Overhead=25, "
                                   "Current Overhead per Request=2.5");
    EXPECT_EQ(task.report(10, 25), "Total Requests=10, Total Overhead=25, New Requests=0, New Overhead=0, "
                                   "Current Overhead per Request=0");
    EXPECT_EQ(task.report(14, 25), "Total Requests=14, Total Overhead=25, New Requests=4, New Overhead=0, "
                                   "Current Overhead per Request=0");

    const int64_t requests = GlobalStats::getRequestCount();
    const int64_t overhead = GlobalStats::getOverhead();
    GlobalStats::addRequest();
    GlobalStats::addOverhead(7);
    EXPECT_EQ(GlobalStats::getRequestCount(), requests + 1);
    EXPECT_EQ(GlobalStats::getOverhead(), overhead + 7);
}

}  // namespace
}  // namespace durovoveziz
