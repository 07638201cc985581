/*
 * Removes low-priority entries from a store while its cost is at or above a share of its budget.
 * The thread in run alternates between a pass of evictOne, a fresh cost reading and a choice to go
 * on, pause or idle. Other threads steer it through wake and close, which set flags under monitor_
 * and notify. The candidate slots are guarded by the store's monitor, and t_ by selfLock_. Where
 * locks nest, the store's monitor or selfLock_ is taken before monitor_.
 */
#include "durovoveziz/BoundedObjectStoreEvictor.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "store/AbstractObjectStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.BoundedObjectStoreEvictor");
    return l;
}

constexpr float EVICTION_MARK = 0.9f;
constexpr float NO_PAUSE_MARK = 0.95f;

// A budget of 1000 gives marks of about 900 and 950. A budget of 0 is reached even at cost 0, so
// an empty store then still gets passes.
bool atOrAbove(int64_t cost, int64_t budget, float mark) {
    return static_cast<float>(cost) >= static_cast<float>(budget) * mark;
}

}  // namespace

// With inflation 2, access count 3, retrieval cost 4 and storage cost 6, the result is 2 + (12 /
// 6)^2 = 6.
double BoundedObjectStoreEvictor::GreedyDualStarComparator::getH(const store::AccessStatistics* stats) {
    if (!stats) return 0.0;
    int64_t s = stats->getStorageCost();
    if (s == 0) s = 1;
    // Wraps like the signed product it stands for, without the undefined
    // behaviour of a signed overflow.
    const auto product = static_cast<uint64_t>(stats->getAccessCount()) * static_cast<uint64_t>(stats->getRetrievalCost());
    // A wrapped product can be negative here, but squaring the quotient still makes the term
    // positive: -6 over a storage cost of 2 adds 9.
    const auto p = static_cast<double>(static_cast<int64_t>(product));
    return static_cast<double>(stats->getInflationValue()) + std::pow(p / static_cast<double>(s), 2.0);
}

int32_t BoundedObjectStoreEvictor::GreedyDualStarComparator::compare(const EntryPtr& a, const EntryPtr& b) {
    if (!a) return 1;
    if (!b) return -1;
    return getH(a->getAccessStatistics().get()) >= getH(b->getAccessStatistics().get()) ? 1 : -1;
}

bool BoundedObjectStoreEvictor::GreedyDualStarComparator::ranksBefore(const EntryPtr& a, const EntryPtr& b) {
    if (!a || !b) return a && !b;
    auto h = [](const EntryPtr& e) {
        const double v = getH(e->getAccessStatistics().get());
        // NaN compares false with everything, which would break the ordering that the sort in
        // evictOne relies on, so it is mapped to a real lowest value.
        return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
    };
    const double ha = h(a);
    const double hb = h(b);
    if (ha != hb) return ha < hb;
    return a->getUniqueId() < b->getUniqueId();
}

BoundedObjectStoreEvictor::BoundedObjectStoreEvictor(std::unique_ptr<Target> store, Sleeper sleeper)
    : store_(std::move(store)),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper([](platform::Monitor& m, int64_t ms) { return m.wait(ms); })) {
    if (!store_) throw platform::NullPointerException("store");
    // Returning here leaves t_ and started_ empty, which is what wake and close test before doing
    // anything.
    if (store_->getMaxStorageCost() == -1) return;
    platform::Synchronized sync(selfLock_);
    t_ = platform::Thread::create([this] { run(); },
                                  "Cache Evictor" + std::to_string(store::AbstractObjectStoreEntry::currentTimeMillis()));
    t_->setDaemon(true);
    // The ending thread clears t_, so this second reference is what the destructor joins. It is
    // not changed after construction, so wake reads it without a lock.
    started_ = t_;
    t_->start();
}

BoundedObjectStoreEvictor::~BoundedObjectStoreEvictor() {
    try {
        close();
    } catch (...) {
    }
    if (started_ && started_ != platform::Thread::currentThread()) {
        // Also when close gave up waiting: the thread uses this object until
        // its body returns.
        for (;;) {
            try {
                // An empty t_ is not enough to destroy the members, because run still holds
                // selfLock_ when it clears it. An interruption therefore only restarts the join.
                started_->join();
                break;
            } catch (const platform::InterruptedException&) {
            }
        }
    }
}

void BoundedObjectStoreEvictor::wake() {
    if (!started_) return;
    // The cost is read before the evictor's monitor is taken: the store's
    // monitor comes first (the stores call this holding it).
    bool urgent = false;
    try {
        int64_t cost = 0;
        int64_t budget = 0;
        readCosts(cost, budget);
        urgent = atOrAbove(cost, budget, NO_PAUSE_MARK);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Reading the store's cost failed: " << platform::describe(e));
    }
    platform::Synchronized sync(monitor_);
    // The flag is only raised here, so a later wake at a lower cost cannot cancel an urgent one
    // the thread has not yet seen.
    if (urgent) urgent_ = true;
    woken_ = true;
    monitor_.notifyAll();
}

void BoundedObjectStoreEvictor::close() {
    platform::Synchronized sync(selfLock_);
    if (!t_) return;
    if (t_ == platform::Thread::currentThread())
        throw platform::IllegalStateException("The evictor cannot close itself");
    t_->interrupt();
    {
        platform::Synchronized idle(monitor_);
        // Set under monitor_, so the thread either sees it before it begins to wait or is already
        // waiting and gets the notification.
        closing_ = true;
        monitor_.notifyAll();
    }
    try {
        while (t_) selfLock_.wait();
    } catch (const platform::InterruptedException&) {
        // Keep the caller's interruption for its own next wait.
        platform::Thread::currentThread()->interrupt();
        // t_ stays set on this path, so a later close waits for the thread again.
        return;
    }
}

bool BoundedObjectStoreEvictor::hasThread() const {
    platform::Synchronized sync(selfLock_);
    return t_ != nullptr;
}

int64_t BoundedObjectStoreEvictor::getPassCount() const { return passes_.load(); }
int64_t BoundedObjectStoreEvictor::getRemovalCount() const { return removals_.load(); }

bool BoundedObjectStoreEvictor::isIdle() const {
    platform::Synchronized sync(monitor_);
    return idle_;
}

void BoundedObjectStoreEvictor::readCosts(int64_t& cost, int64_t& budget) {
    platform::Synchronized sync(store_->monitor());
    cost = store_->getStorageCost();
    budget = store_->getMaxStorageCost();
}

void BoundedObjectStoreEvictor::run() {
    try {
        int64_t cost = 0;
        int64_t budget = 0;
        readCosts(cost, budget);
        // Counts the passes that removed nothing; it returns to 0 only after the long pause below.
        int32_t fruitless = 0;
        while (!platform::Thread::interrupted()) {
            try {
                if (atOrAbove(cost, budget, EVICTION_MARK) && !evictOne()) ++fruitless;
            } catch (const platform::IOException& e) {
                LOG4CXX_ERROR(logger(), "Eviction pass failed: " << platform::describe(e));
            }
            {
                // A wake from here on is judged against the cost read now.
                platform::Synchronized sync(monitor_);
                // The flags must be cleared before the cost is read. In the other order, a wake
                // between the two steps would be erased although its write is not in the reading.
                urgent_ = false;
                woken_ = false;
            }
            try {
                readCosts(cost, budget);
            } catch (const platform::IOException& e) {
                LOG4CXX_ERROR(logger(), "Reading the store's cost failed: " << platform::describe(e));
            }
            // For a budget of 1000, a cost of 880 leads to the idle branch, 920 to the short
            // pause, and 960 straight to another pass.
            if (!atOrAbove(cost, budget, EVICTION_MARK) || fruitless >= MAX_FRUITLESS) {
                {
                    platform::Synchronized sync(monitor_);
                    if (closing_) break;
                    // A wake that came since the cost was read found nobody
                    // waiting; it still counts: the write that sent it may
                    // have carried the cost past the mark after that read.
                    if (!urgent_ && !woken_) {
                        idle_ = true;
                        try {
                            monitor_.wait();
                        } catch (...) {
                            // Keeps isIdle from reporting true after an interruption has ended the
                            // wait.
                            idle_ = false;
                            throw;
                        }
                        idle_ = false;
                    }
                }
                if (platform::Thread::interrupted()) break;
                // An urgent wake that is already recorded makes this return at once, unless the
                // fruitless limit was reached.
                pause(IDLE_SLEEP_MILLIS, fruitless < MAX_FRUITLESS);
                fruitless = 0;
            } else if (!atOrAbove(cost, budget, NO_PAUSE_MARK)) {
                pause(PAUSE_MILLIS, true);
            }
        }
    } catch (const platform::InterruptedException&) {
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Evictor ends: " << platform::describe(e));
    } catch (...) {
        LOG4CXX_ERROR(logger(), "Evictor ends on an unknown failure");
    }
    platform::Synchronized sync(selfLock_);
    // Both normal and failed exits from the loop arrive here, so a waiting close is released
    // either way.
    t_.reset();
    selfLock_.notifyAll();
}

void BoundedObjectStoreEvictor::pause(int64_t millis, bool cuttable) {
    platform::Synchronized sync(monitor_);
    const auto deadline = platform::Deadline::after(millis);
    int64_t left = millis;
    while (!closing_ && !(cuttable && urgent_) && left > 0) {
        if (!sleeper_(monitor_, left)) return;
        // A wake that was not urgent: pause on for the rest of the time.
        const auto rest = deadline - platform::Deadline::Clock::now();
        // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of cutting the pause
        // short at 0. A plain wake 200 ms into a 500 ms pause leaves about 300 ms.
        left = std::chrono::ceil<std::chrono::milliseconds>(rest).count();
    }
}

bool BoundedObjectStoreEvictor::evictOne() {
    platform::Synchronized sync(store_->monitor());
    ++passes_;
    // A pass that failed with an exception may have left ids behind.
    dups_.clear();
    // Slots past the survivors are refilled or left empty: an entry of an
    // older pass may be gone from the store already.
    for (int32_t s = kept_; s < SLOTS; ++s) entries_[s].reset();
    const int32_t n = store_->size();
    if (n == 0) return false;
    const int32_t free = SLOTS - kept_;
    // With two survivors kept, six slots are free: a store of 100 entries is sampled for six keys,
    // while one of four is taken whole.
    const KeySet keys = n > free ? store_->randomKeySetClone(free) : store_->keySetClone();
    int32_t i = kept_;
    for (const std::string& key : keys) {
        if (i >= SLOTS) break;
        entries_[i++] = store_->getEntry(key);
    }
    std::stable_sort(entries_.begin(), entries_.end(), &GreedyDualStarComparator::ranksBefore);

    bool removed = false;
    const EntryPtr chosen = entries_[0];
    if (chosen) {
        // Recording the victim's id first keeps it from being carried over as a survivor below.
        dups_.insert(chosen->getUniqueId());
        if (const auto chosenKeys = chosen->keys())
            for (const std::string& key : *chosenKeys) store_->remove(key);
        removed = true;
        ++removals_;
    }
    kept_ = 0;
    for (int32_t s = 0; s < SLOTS && kept_ < SURVIVORS; ++s) {
        const EntryPtr& e = entries_[s];
        // An entry can fill two slots, as a survivor drawn again or under two keys. Sorted slots
        // A, B, B, C lose A and keep B and C, the next lowest priorities.
        if (!e || !dups_.insert(e->getUniqueId()).second) continue;
        entries_[kept_++] = e;
    }
    dups_.clear();
    return removed;
}

}  // namespace durovoveziz
