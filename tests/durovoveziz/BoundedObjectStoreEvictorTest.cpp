// The evictor: its priority, its sort order, and the pace of the thread at
// the marks of the budget, with the sleeps injected.

#include "durovoveziz/BoundedObjectStoreEvictor.h"
#include "platform/Exception.h"
#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "store/BoundedObjectStore.h"
#include "store/PrimitiveBackedObjectStore.h"
#include "store/PrimitiveMemoryStore.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using durovoveziz::BoundedObjectStoreEvictor;
using store::AbstractObjectStoreEntry;
using Comparator = BoundedObjectStoreEvictor::GreedyDualStarComparator;
using EntryPtr = BoundedObjectStoreEvictor::EntryPtr;
using testsupport::eventually;

namespace {

using Text = const std::string;

EntryPtr entry(const std::string& id, int64_t accesses, int64_t retrieval, int64_t storage, int64_t inflation = 0) {
    auto stats = std::make_shared<store::AccessStatisticsImpl>();
    stats->setAccessCount(accesses);
    stats->setRetrievalCost(retrieval);
    stats->setStorageCost(storage);
    stats->setInflationValue(inflation);
    return std::make_shared<AbstractObjectStoreEntry>(
        id, std::make_shared<const store::ObjectStoreEntry::Keys>(store::ObjectStoreEntry::Keys{id}), stats, nullptr);
}

// Records the sleeps and returns at once.
struct Sleeps {
    std::mutex m;
    std::vector<int64_t> calls;
    BoundedObjectStoreEvictor::Sleeper sleeper() {
        return [this](platform::Monitor&, int64_t ms) {
            std::lock_guard<std::mutex> g(m);
            calls.push_back(ms);
            return false;
        };
    }
    std::vector<int64_t> get() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};

// A bounded store over memory whose cost is the sum of its entries' costs.
class CostStore : public store::PrimitiveBackedObjectStore<Text>, public store::BoundedObjectStore<Text> {
public:
    explicit CostStore(int64_t budget)
        : PrimitiveBackedObjectStore(std::make_shared<store::PrimitiveMemoryStore<const std::string>>(),
                                     std::make_shared<store::PrimitiveMemoryStore<Text>>(),
                                     std::make_shared<store::PrimitiveMemoryStore<const store::ObjectStoreEntry>>()),
          budget_(budget) {}
    // The evictor's thread reads the pointer in checkEvict under the store's
    // monitor, so it is set and taken back under that monitor too; the
    // evictor itself is made and ended outside it, since its thread takes it.
    ~CostStore() override {
        std::unique_ptr<BoundedObjectStoreEvictor> ended;
        {
            platform::Synchronized sync(getMonitor());
            ended = std::move(evictor);
        }
        ended.reset();
    }

    void startEvictor(BoundedObjectStoreEvictor::Sleeper sleeper) {
        auto made = std::make_unique<BoundedObjectStoreEvictor>(
            BoundedObjectStoreEvictor::targetOf<Text>(*this, getMonitor()), std::move(sleeper));
        platform::Synchronized sync(getMonitor());
        evictor = std::move(made);
    }
    void add(const std::string& key, int64_t retrieval, int64_t cost = 1) {
        auto e = entry("id-" + key, 1, retrieval, cost);
        auto copy = e->clone();
        copy->setKeys(std::make_shared<const store::ObjectStoreEntry::Keys>(store::ObjectStoreEntry::Keys{key}));
        put(key, std::make_shared<Text>(key), copy, false);
    }
    int64_t getStorageCost() override {
        platform::Synchronized sync(getMonitor());
        return cost_;
    }
    int64_t getMaxStorageCost() override { return budget_; }
    bool isReadyForRemoval(const std::string&) override { return true; }

    std::unique_ptr<BoundedObjectStoreEvictor> evictor;

protected:
    EntryPtr createEntry(const std::string& key, const Value&) override {
        return AbstractObjectStore<Text>::createDefaultEntry(key, "id-" + key);
    }
    // As the real stores do: every change at or above 90 % wakes the evictor.
    void storeGrew(int64_t n) override {
        cost_ += n;
        checkEvict();
    }
    void storeShrunk(int64_t n) override {
        cost_ -= n;
        checkEvict();
    }
    void checkEvict() {
        if (evictor && static_cast<float>(cost_) >= static_cast<float>(budget_) * 0.9f) evictor->wake();
    }

private:
    const int64_t budget_;
    int64_t cost_ = 0;
};

TEST(GreedyDualStarComparatorTest, Priority) {
    struct Case {
        const char* what;
        EntryPtr e;
        double h;
    } cases[] = {
        {"reads x ms / bytes, squared", entry("a", 2, 50, 10), 100.0},
        {"inflation adds", entry("b", 2, 50, 10, 7), 107.0},
        {"storage cost 0 counts as 1", entry("c", 3, 1, 0), 9.0},
        {"storage cost 100", entry("d", 3, 100, 100), 9.0},
        {"a negative cost is used as it is", entry("e", 1, 4, -2), 4.0},
        {"the product wraps", entry("f", INT64_MAX, 2, 1), 4.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Comparator::getH(c.e->getAccessStatistics().get()), c.h) << c.what;
    EXPECT_EQ(Comparator::getH(nullptr), 0.0);
}

// compare answers 1 both ways for equal priorities, which a sort may not
// use; the sort order is a strict weak order with empty slots last.
TEST(GreedyDualStarComparatorTest, CompareAsWrittenAndTheSortOrder) {
    const EntryPtr low = entry("low", 1, 1, 1);
    const EntryPtr same1 = entry("same1", 2, 1, 1);
    const EntryPtr same2 = entry("same2", 1, 2, 1);
    const EntryPtr high = entry("high", 9, 9, 1);
    EXPECT_EQ(Comparator::compare(same1, same2), 1);
    EXPECT_EQ(Comparator::compare(same2, same1), 1);
    EXPECT_EQ(Comparator::compare(low, high), -1);
    EXPECT_EQ(Comparator::compare(nullptr, low), 1);
    EXPECT_EQ(Comparator::compare(low, nullptr), -1);

    const std::vector<EntryPtr> all = {low, same1, same2, high, nullptr};
    for (const auto& a : all) {
        EXPECT_FALSE(Comparator::ranksBefore(a, a));
        for (const auto& b : all) {
            EXPECT_FALSE(Comparator::ranksBefore(a, b) && Comparator::ranksBefore(b, a));
            for (const auto& c : all)
                if (Comparator::ranksBefore(a, b) && Comparator::ranksBefore(b, c)) {
                    EXPECT_TRUE(Comparator::ranksBefore(a, c));
                }
        }
    }
    EXPECT_TRUE(Comparator::ranksBefore(low, same1));
    EXPECT_TRUE(Comparator::ranksBefore(same1, same2));  // ties by unique id
    EXPECT_TRUE(Comparator::ranksBefore(high, nullptr));
}

TEST(BoundedObjectStoreEvictorTest, UnboundedStoreHasNoThread) {
    CostStore s(-1);
    Sleeps sleeps;
    s.startEvictor(sleeps.sleeper());
    EXPECT_FALSE(s.evictor->hasThread());
    s.evictor->wake();
    s.evictor->close();
    s.evictor->close();
}

// 96 entries of cost 1 under a budget of 100: back to back down to 94, then
// one removal per 500 ms down to 89, then the idle wait.
TEST(BoundedObjectStoreEvictorTest, PaceFollowsTheMarks) {
    CostStore s(100);
    for (int i = 0; i < 96; ++i) s.add("k" + std::to_string(i), 1000 + i);
    Sleeps sleeps;
    s.startEvictor(sleeps.sleeper());
    ASSERT_TRUE(eventually([&] { return s.evictor->isIdle(); }));
    EXPECT_EQ(s.getStorageCost(), 89);
    EXPECT_EQ(s.size(), 89);
    EXPECT_EQ(sleeps.get(), std::vector<int64_t>(5, 500));
    EXPECT_EQ(s.evictor->getRemovalCount(), 7);

    s.evictor->close();
    EXPECT_FALSE(s.evictor->hasThread());
}

TEST(BoundedObjectStoreEvictorTest, EntryWithTwoKeysGoesWhole) {
    CostStore s(10);
    s.add("a", 1, 9);
    s.link("a", "b");
    s.add("c", 1000, 1);
    ASSERT_EQ(s.getStorageCost(), 10);
    Sleeps sleeps;
    s.startEvictor(sleeps.sleeper());
    ASSERT_TRUE(eventually([&] { return s.evictor->isIdle(); }));
    EXPECT_FALSE(s.containsKey("a"));
    EXPECT_FALSE(s.containsKey("b"));
    EXPECT_TRUE(s.containsKey("c"));
    EXPECT_EQ(s.getStorageCost(), 1);
}

// Pauses that only a notification ends: a pause that an urgent wake does not
// cut short never ends here.
struct EndlessPauses {
    std::mutex m;
    std::vector<int64_t> lengths;
    int waiting = 0;
    BoundedObjectStoreEvictor::Sleeper sleeper() {
        return [this](platform::Monitor& monitor, int64_t ms) {
            {
                std::lock_guard<std::mutex> g(m);
                lengths.push_back(ms);
                ++waiting;
            }
            try {
                monitor.wait();
            } catch (...) {
                std::lock_guard<std::mutex> g(m);
                --waiting;
                throw;
            }
            std::lock_guard<std::mutex> g(m);
            --waiting;
            return true;
        };
    }
    // Whether the thread sits in a pause of that length (a pause that a
    // wake did not end waits on for the rest of its time).
    bool pausing(int64_t ms) {
        std::lock_guard<std::mutex> g(m);
        return waiting == 1 && !lengths.empty() && lengths.back() <= ms && lengths.back() > ms / 2;
    }
};

// Writes carry the cost from the eviction mark past the no-pause mark while
// the thread pauses after its wake: the first wake at or above 95 % ends the
// pause, and the store is brought under the no-pause mark with no pause ever
// running out. Between the marks a wake that is not urgent leaves the pause
// running.
TEST(BoundedObjectStoreEvictorTest, UrgentWakeEndsThePause) {
    CostStore s(100);
    EndlessPauses pauses;
    s.startEvictor(pauses.sleeper());
    ASSERT_TRUE(eventually([&] { return s.evictor->isIdle(); }));
    for (int i = 0; i < 94; ++i) s.add("k" + std::to_string(i), 1000 + i);
    ASSERT_TRUE(eventually([&] { return pauses.pausing(10000); }));
    EXPECT_EQ(s.getStorageCost(), 94);
    EXPECT_EQ(s.evictor->getRemovalCount(), 0);

    for (int i = 94; i < 100; ++i) s.add("k" + std::to_string(i), 1000 + i);
    ASSERT_TRUE(eventually([&] { return s.getStorageCost() == 94 && pauses.pausing(500); }))
        << "cost " << s.getStorageCost();
    EXPECT_EQ(s.evictor->getRemovalCount(), 6);
    EXPECT_EQ(s.size(), 94);

    s.evictor->close();
    EXPECT_FALSE(s.evictor->hasThread());
}

// A store that stays above the mark with nothing to remove: its keys have no
// entries.
class EmptyKeysTarget : public BoundedObjectStoreEvictor::Target {
public:
    platform::Monitor m;
    platform::Monitor& monitor() override { return m; }
    int64_t getStorageCost() override { return 100; }
    int64_t getMaxStorageCost() override { return 100; }
    int32_t size() override { return 3; }
    BoundedObjectStoreEvictor::KeySet randomKeySetClone(int32_t) override { return {"x", "y", "z"}; }
    BoundedObjectStoreEvictor::KeySet keySetClone() override { return {"x", "y", "z"}; }
    EntryPtr getEntry(const std::string&) override { return nullptr; }
    void remove(const std::string&) override { ADD_FAILURE() << "nothing to remove"; }
};

TEST(BoundedObjectStoreEvictorTest, TwentyFruitlessPassesThenWaitForWake) {
    Sleeps sleeps;
    BoundedObjectStoreEvictor evictor(std::make_unique<EmptyKeysTarget>(), sleeps.sleeper());
    ASSERT_TRUE(eventually([&] { return evictor.isIdle(); }));
    EXPECT_EQ(evictor.getPassCount(), 20);
    EXPECT_TRUE(sleeps.get().empty());  // at the no-pause mark: no pauses

    evictor.wake();
    ASSERT_TRUE(eventually([&] { return evictor.getPassCount() == 40 && evictor.isIdle(); }));
    EXPECT_EQ(sleeps.get(), std::vector<int64_t>{10000});
    evictor.close();
}

// A store below the mark: the thread waits; a wake sends it into its 10 s
// pause, which close cuts short (here the pause has no end of its own).
class QuietTarget : public EmptyKeysTarget {
public:
    int64_t getStorageCost() override { return 0; }
};

TEST(BoundedObjectStoreEvictorTest, CloseEndsTheLongPause) {
    std::atomic<int64_t> pausing{0};
    BoundedObjectStoreEvictor evictor(std::make_unique<QuietTarget>(), [&](platform::Monitor& m, int64_t ms) {
        pausing = ms;
        m.wait();
        return true;
    });
    ASSERT_TRUE(eventually([&] { return evictor.isIdle(); }));
    evictor.wake();
    ASSERT_TRUE(eventually([&] { return pausing.load() == 10000; }));
    evictor.close();
    EXPECT_FALSE(evictor.hasThread());
}

// A write that brings the cost between the marks and wakes the thread in
// the moment after the thread read the cost below the eviction mark and
// before it began its idle wait: that wake is not lost, so the store is
// brought down without waiting for a later write.
class WakeBeforeTheIdleWaitTarget : public BoundedObjectStoreEvictor::Target {
public:
    platform::Monitor m;
    std::atomic<BoundedObjectStoreEvictor*> evictor{nullptr};
    std::promise<void> release;

    platform::Monitor& monitor() override { return m; }
    // Under m, as every cost read is.
    int64_t getStorageCost() override {
        const int read = ++reads_;
        // The thread's first read waits until the test knows the evictor.
        if (read == 1) go_.wait();
        // Its second read is the one before the idle wait: the write lands
        // right after it.
        if (read == 2) {
            const int64_t seen = cost_;
            cost_ = 92;
            evictor.load()->wake();
            return seen;
        }
        return cost_;
    }
    int64_t getMaxStorageCost() override { return 100; }
    int32_t size() override { return removed_ ? 0 : 1; }
    BoundedObjectStoreEvictor::KeySet randomKeySetClone(int32_t) override { return keySetClone(); }
    BoundedObjectStoreEvictor::KeySet keySetClone() override {
        return removed_ ? BoundedObjectStoreEvictor::KeySet{} : BoundedObjectStoreEvictor::KeySet{"k"};
    }
    EntryPtr getEntry(const std::string& key) override { return removed_ ? nullptr : entry(key, 1, 1, 12); }
    void remove(const std::string&) override {
        removed_ = true;
        cost_ = 80;
    }

private:
    std::shared_future<void> go_ = release.get_future().share();
    int reads_ = 0;
    int64_t cost_ = 80;
    bool removed_ = false;
};

TEST(BoundedObjectStoreEvictorTest, AWakeJustBeforeTheIdleWaitIsNotLost) {
    Sleeps sleeps;
    auto target = std::make_unique<WakeBeforeTheIdleWaitTarget>();
    WakeBeforeTheIdleWaitTarget* t = target.get();
    BoundedObjectStoreEvictor evictor(std::move(target), sleeps.sleeper());
    t->evictor = &evictor;
    t->release.set_value();
    ASSERT_TRUE(eventually([&] { return evictor.getRemovalCount() == 1 && evictor.isIdle(); }))
        << "removals " << evictor.getRemovalCount() << ", idle " << evictor.isIdle();
    // The wake's 10 s pause, then one removal per 500 ms between the marks.
    EXPECT_EQ(sleeps.get(), (std::vector<int64_t>{10000, 500}));
    evictor.close();
}

}  // namespace
