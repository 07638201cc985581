#pragma once
// Keeps a bounded object store within its budget. While the store's cost is
// at or above 90 % of the budget, a daemon thread ("Cache Evictor" + the
// time it was made) draws up to 8 candidates (random keys, plus the two best
// survivors of the last pass), ranks them by a GreedyDual-style priority from
// their access statistics and removes every key of the lowest one: back to
// back at or above 95 %, one per 500 ms between 90 % and 95 %. Below 90 %, or
// after 20 passes in a row that removed nothing, the thread waits for wake()
// and then pauses 10 s before it looks again. An unbounded store (budget -1)
// gets no thread, and wake and close do nothing.
//
// A wake that finds the cost at or above 95 % is urgent: it ends the 500 ms
// pause and the 10 s pause after an idle wait at once (and one that comes
// while the thread is busy makes it skip its next pause), so that writes
// faster than one entry per pause cannot carry the store past its budget
// while the thread sleeps. Only the pause after 20 fruitless passes is never
// cut short: a store whose entries cannot be removed would otherwise make the
// thread spin on every write.
//
// Costs and budgets are compared in single precision, as cost >= budget *
// 0.9f (and 0.95f).
//
// Locks: a pass runs wholly under the store's monitor (a sample of at most 8
// keys, their entries, one removal): taken once per pass, it cannot be
// starved by a writer that takes the monitor again the moment it lets it
// go, and a store can run a pass itself (evictOne) from its own operations
// without racing the thread's candidate slots. wake() may be called under the store's monitor (the
// stores call it from their cost hooks, also during the thread's own
// removals); it reads the cost under that monitor before it takes the
// evictor's, and the pauses and the idle wait hold only the evictor's
// monitor. close() and the ending thread take the evictor's own lock holding
// nothing else.
//
// The owning store must close its evictor (or destroy it) before the store
// goes: the thread uses the store until it has ended, and the destructor
// waits for that.

#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "store/AccessStatistics.h"
#include "store/BoundedObjectStore.h"
#include "store/ObjectStore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace durovoveziz {

class BoundedObjectStoreEvictor {
public:
    using EntryPtr = std::shared_ptr<const store::ObjectStoreEntry>;
    using KeySet = std::set<std::string>;
    // A pause: waits on the given monitor, which the caller holds, at most
    // millis ms; true when a notification ended it first, false when the time
    // ran out. Fails with platform::InterruptedException when the thread is
    // interrupted. By default Monitor::wait(millis); tests inject one that
    // records the pause and returns, or one that only a notification ends.
    using Sleeper = std::function<bool(platform::Monitor&, int64_t)>;

    static constexpr int32_t SLOTS = 8;
    static constexpr int32_t SURVIVORS = 2;
    static constexpr int32_t MAX_FRUITLESS = 20;
    static constexpr int64_t IDLE_SLEEP_MILLIS = 10000;
    static constexpr int64_t PAUSE_MILLIS = 500;

    // What the evictor uses of its store, whatever the store's value type.
    class Target {
    public:
        virtual ~Target() = default;
        // The store's monitor: costs are read and keys sampled under it.
        virtual platform::Monitor& monitor() = 0;
        virtual int64_t getStorageCost() = 0;
        virtual int64_t getMaxStorageCost() = 0;
        virtual int32_t size() = 0;
        virtual KeySet randomKeySetClone(int32_t n) = 0;
        virtual KeySet keySetClone() = 0;
        virtual EntryPtr getEntry(const std::string& key) = 0;
        virtual void remove(const std::string& key) = 0;
    };

    // The priority order of candidates.
    class GreedyDualStarComparator {
    public:
        // inflation + ((access count * retrieval cost) / storage cost)^2, a
        // storage cost of 0 counting as 1; the product wraps as a signed
        // 64-bit number would. No statistics: 0.
        static double getH(const store::AccessStatistics* stats);
        // -1 or 1, never 0: an empty entry is greater than any other, and a
        // is greater (1) when H(a) >= H(b), so two entries of equal priority
        // are each greater than the other. Not an order a sort may use.
        static int32_t compare(const EntryPtr& a, const EntryPtr& b);
        // The strict weak order candidates are sorted by: ascending H (a NaN
        // counts as the lowest), empty slots last, ties by unique id.
        static bool ranksBefore(const EntryPtr& a, const EntryPtr& b);
    };

    // The evictor of a bounded store whose operations take monitor.
    template <typename V>
    static std::unique_ptr<Target> targetOf(store::BoundedObjectStore<V>& s, platform::Monitor& monitor);

    // Starts the thread unless the budget is -1.
    explicit BoundedObjectStoreEvictor(std::unique_ptr<Target> store, Sleeper sleeper = {});
    // Closes and waits until the thread has wholly ended.
    ~BoundedObjectStoreEvictor();
    BoundedObjectStoreEvictor(const BoundedObjectStoreEvictor&) = delete;
    BoundedObjectStoreEvictor& operator=(const BoundedObjectStoreEvictor&) = delete;

    // Wakes an idle thread, and ends a pause when the cost is at or above
    // the no-pause mark. A wake that finds the thread busy still counts: an
    // urgent one makes it skip its next pause, and any one that came after
    // its last read of the cost keeps it from its idle wait.
    void wake();
    // Interrupts the thread and waits until it has ended; returns early when
    // the caller is interrupted (its interruption stays set). Not from the
    // thread itself.
    void close();

    // One eviction pass now, in the caller's thread, under the store's
    // monitor; whether it removed an entry. The thread's own passes are the
    // same. platform::IOException from the store.
    bool evictOne();

    bool hasThread() const;
    // Passes run so far and those that removed an entry (tests and
    // diagnostics).
    int64_t getPassCount() const;
    int64_t getRemovalCount() const;
    // Whether the thread is in its idle wait right now (tests).
    bool isIdle() const;

private:
    void run();
    void readCosts(int64_t& cost, int64_t& budget);
    // Pauses millis ms unless close or, when cuttable, an urgent wake comes
    // first.
    void pause(int64_t millis, bool cuttable);

    const std::unique_ptr<Target> store_;
    const Sleeper sleeper_;
    // The idle wait and wake.
    mutable platform::Monitor monitor_;
    bool closing_ = false;
    bool idle_ = false;
    // An urgent wake came since the thread last read the cost.
    bool urgent_ = false;
    // Any wake came since then: one that came after the thread found the
    // cost below the mark, and before it began its idle wait, found nobody
    // waiting.
    bool woken_ = false;
    // The evictor's own lock: close and the ending thread.
    mutable platform::Monitor selfLock_;
    std::shared_ptr<platform::Thread> t_;
    std::shared_ptr<platform::Thread> started_;

    // The candidates of the passes, under the store's monitor.
    std::array<EntryPtr, SLOTS> entries_;
    int32_t kept_ = 0;
    std::set<std::string> dups_;
    std::atomic<int64_t> passes_{0};
    std::atomic<int64_t> removals_{0};
};

template <typename V>
std::unique_ptr<BoundedObjectStoreEvictor::Target> BoundedObjectStoreEvictor::targetOf(
    store::BoundedObjectStore<V>& s, platform::Monitor& monitor) {
    class StoreTarget : public Target {
    public:
        StoreTarget(store::BoundedObjectStore<V>& s, platform::Monitor& m) : s_(s), m_(m) {}
        platform::Monitor& monitor() override { return m_; }
        int64_t getStorageCost() override { return s_.getStorageCost(); }
        int64_t getMaxStorageCost() override { return s_.getMaxStorageCost(); }
        int32_t size() override { return s_.size(); }
        KeySet randomKeySetClone(int32_t n) override { return s_.randomKeySetClone(n); }
        KeySet keySetClone() override { return s_.keySetClone(); }
        EntryPtr getEntry(const std::string& key) override { return s_.getEntry(key); }
        // The value is never wanted: removing without reading it spares the
        // read of a file about to go, and a value that has gone already
        // cannot stop the removal.
        void remove(const std::string& key) override { s_.remove(key, false); }

    private:
        store::BoundedObjectStore<V>& s_;
        platform::Monitor& m_;
    };
    return std::make_unique<StoreTarget>(s, monitor);
}

}  // namespace durovoveziz
