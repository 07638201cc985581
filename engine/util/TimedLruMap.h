#pragma once
// An LruMap whose idle entries also age out. A periodic timer task appends a
// marker entry (a ScrubbingBubble) at the newest end every flushWait ms; the
// markers count towards the size bound, so they push the entries that nobody
// uses out through the bound, the eldest first. An entry that is used moves
// behind the markers; whenever a marker is the eldest entry at an insertion,
// every marker is dropped and the ageing starts over. When only markers are
// left they are dropped and the task is cancelled until the next real
// insertion schedules a new one. With n entries in use and a bound M, an idle
// entry leaves after about M - n + 1 periods.
//
// Not thread-safe by itself: the owner hands it a monitor with setMutex()
// before the first insertion and holds that monitor around every use; the
// scrubbing task takes the same monitor around its insertion. A use without
// holding it fails with platform::IllegalMonitorStateException.
//
// Destroy the map without holding its mutex, or at least without a task of
// its timer waiting for the mutex on a timer the owner destroys meanwhile: a
// running scrub is waited for, one still waiting for the mutex just finds
// the map gone.

#include "util/LruMap.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace util {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class TimedLruMap {
public:
    static constexpr const char* TIMER_NAME = "TimedLruMap Scrubber";

    // A marker entry's key and value. Markers are told apart by identity:
    // every marker is a new object.
    class ScrubbingBubble {
    public:
        explicit ScrubbingBubble(const TimedLruMap* map) : map_(map) {}
        const TimedLruMap* getMap() const { return map_; }

    private:
        const TimedLruMap* map_;
    };

    class ScrubbingTimerTask;

    // Scrubs on the given (shared) timer.
    TimedLruMap(std::shared_ptr<NameableTimer> timer, int32_t maxSize, int64_t flushWait)
        : maxSize_(maxSize), flushWait_(flushWait), timer_(std::move(timer)), map_(*this, maxSize),
          state_(std::make_shared<Shared>()) {
        if (!timer_) throw platform::NullPointerException("timer");
        state_->map = this;
    }

    // Scrubs on a daemon timer of its own, "TimedLruMap Scrubber", which the
    // map cancels when it goes away.
    TimedLruMap(int32_t maxSize, int64_t flushWait)
        : TimedLruMap(std::make_shared<NameableTimer>(TIMER_NAME, true), maxSize, flushWait) {
        state_->ownTimer = timer_;
    }

    ~TimedLruMap() {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->map = nullptr;
        }
        if (task_) task_->cancel();
        if (state_->ownTimer) {
            state_->ownTimer->cancel();
            // A task still waiting for the mutex keeps the state, and with it
            // the own timer, alive; the timer then goes away on its own
            // thread instead of this one waiting for that task.
            timer_.reset();
        }
    }

    TimedLruMap(const TimedLruMap&) = delete;
    TimedLruMap& operator=(const TimedLruMap&) = delete;

    // Sets the external lock, once. platform::IllegalStateException
    // "Mutex already set: " + the text of the lock already set.
    void setMutex(std::shared_ptr<platform::Monitor> mutex) {
        if (!mutex) throw platform::NullPointerException("mutex");
        if (mutex_) throw platform::IllegalStateException("Mutex already set: " + mutexText(*mutex_));
        mutex_ = mutex;
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->mutex = std::move(mutex);
    }
    const std::shared_ptr<platform::Monitor>& getMutex() const { return mutex_; }
    // The text form of a lock in the "Mutex already set: " failure.
    static std::string mutexText(const platform::Monitor& mutex) {
        char text[64];
        std::snprintf(text, sizeof text, "platform::Monitor@%p", static_cast<const void*>(&mutex));
        return text;
    }

    int32_t getMaxSize() const { return maxSize_; }
    int64_t getFlushWait() const { return flushWait_; }
    const std::shared_ptr<NameableTimer>& getTimer() const { return timer_; }

    // The value, moving the entry to the newest end; none when absent.
    std::optional<V> get(const K& key) {
        V* value = find(key);
        if (value == nullptr) return std::nullopt;
        return *value;
    }
    // As get(), without copying; valid until the entry leaves the map.
    V* find(const K& key) {
        checkHeld();
        auto* slot = map_.find(Key(key));
        return slot == nullptr ? nullptr : &std::get<V>(*slot);
    }
    bool containsKey(const K& key) const {
        checkHeld();
        return map_.containsKey(Key(key));
    }
    // Returns the previous value. A new key runs the ageing rules, whose
    // failures ("Must set mutex first", scheduling errors) reach the caller
    // with the entry already stored.
    std::optional<V> put(const K& key, V value) {
        checkHeld();
        auto previous = map_.put(Key(key), Slot(std::in_place_index<0>, std::move(value)));
        if (!previous) return std::nullopt;
        return std::get<V>(std::move(*previous));
    }
    std::optional<V> remove(const K& key) {
        checkHeld();
        auto previous = map_.remove(Key(key));
        if (!previous) return std::nullopt;
        return std::get<V>(std::move(*previous));
    }
    void clear() {
        checkHeld();
        map_.clear();
        markers_ = 0;
    }

    // Entries including the markers, which count towards the bound.
    size_t size() const {
        checkHeld();
        return map_.size();
    }
    size_t getMarkerCount() const {
        checkHeld();
        return markers_;
    }
    bool isEmpty() const { return size() == 0; }
    // Whether a scrubbing task is scheduled.
    bool isScrubbing() const {
        checkHeld();
        return task_ != nullptr;
    }

    // The real entries, eldest first; markers are skipped.
    void forEach(const std::function<void(const K&, V&)>& action) {
        checkHeld();
        for (auto& [key, slot] : map_)
            if (slot.index() == 0) action(std::get<0>(key), std::get<0>(slot));
    }
    std::vector<K> keys() const {
        checkHeld();
        std::vector<K> result;
        for (const auto& entry : map_)
            if (entry.first.index() == 0) result.push_back(std::get<0>(entry.first));
        return result;
    }

    // What the scrubbing task does on each run: takes the mutex and appends
    // a marker. Public so that owners and tests can age the map by hand.
    void scrub() {
        if (!mutex_) throw platform::IllegalStateException("Must set mutex first");
        platform::Synchronized sync(*mutex_);
        insertMarker();
    }

private:
    using BubblePtr = std::shared_ptr<const ScrubbingBubble>;
    using Key = std::variant<K, BubblePtr>;
    using Slot = std::variant<V, BubblePtr>;

    struct KeyHash {
        size_t operator()(const Key& key) const {
            if (key.index() == 0) return Hash{}(std::get<0>(key));
            return std::hash<const ScrubbingBubble*>{}(std::get<1>(key).get());
        }
    };
    struct KeyEq {
        bool operator()(const Key& a, const Key& b) const {
            if (a.index() != b.index()) return false;
            if (a.index() == 0) return KeyEqual{}(std::get<0>(a), std::get<0>(b));
            return std::get<1>(a) == std::get<1>(b);
        }
    };

    // The recency map with the ageing rule as its eviction hook.
    class Entries : public LruMap<Key, Slot, KeyHash, KeyEq> {
    public:
        Entries(TimedLruMap& owner, int32_t maxSize) : LruMap<Key, Slot, KeyHash, KeyEq>(maxSize), owner_(owner) {}

    protected:
        bool removeEldestEntry(const typename LruMap<Key, Slot, KeyHash, KeyEq>::value_type& eldest) override {
            return owner_.afterInsertion(eldest.first.index() == 1);
        }

    private:
        TimedLruMap& owner_;
    };

    // Shared with the scrubbing tasks, which may outlive the map by a run.
    struct Shared {
        std::mutex lock;  // guards the fields; taken after the mutex
        TimedLruMap* map = nullptr;
        std::shared_ptr<platform::Monitor> mutex;
        std::shared_ptr<NameableTimer> ownTimer;
    };

public:
    class ScrubbingTimerTask : public TimerTask {
    public:
        explicit ScrubbingTimerTask(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
        void run() override {
            std::shared_ptr<platform::Monitor> mutex;
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                if (state_->map == nullptr) return;
                mutex = state_->mutex;
            }
            platform::Synchronized sync(*mutex);
            std::lock_guard<std::mutex> guard(state_->lock);
            if (state_->map != nullptr) state_->map->insertMarker();
        }

    private:
        std::shared_ptr<Shared> state_;
    };

private:
    void checkHeld() const {
        if (mutex_ && !mutex_->isHeldByCurrentThread())
            throw platform::IllegalMonitorStateException("TimedLruMap used without holding its mutex");
    }

    // Caller holds the mutex.
    void insertMarker() {
        auto bubble = std::make_shared<const ScrubbingBubble>(this);
        ++markers_;
        map_.put(Key(bubble), Slot(std::in_place_index<1>, bubble));
    }

    // The ageing rule, after each insertion of a new key; true to drop the eldest.
    bool afterInsertion(bool eldestIsMarker) {
        if (!mutex_) throw platform::IllegalStateException("Must set mutex first");
        if (eldestIsMarker) {
            for (auto it = map_.begin(); it != map_.end();) {
                if (it->first.index() == 1)
                    it = map_.erase(it);
                else
                    ++it;
            }
            markers_ = 0;
            if (map_.isEmpty() && task_) {
                task_->cancel();
                task_.reset();
            }
            return false;
        }
        if (!task_) {
            // Recorded before scheduling, so that a failed schedule is not
            // tried again by every later insertion.
            task_ = std::make_shared<ScrubbingTimerTask>(state_);
            // The delay's own failure, whichever argument the timer checks first.
            if (flushWait_ < 0) throw platform::IllegalArgumentException("Negative delay.");
            timer_->scheduleAtFixedRate(task_, flushWait_, flushWait_);
        }
        if (map_.size() > static_cast<size_t>(maxSize_ < 0 ? 0 : maxSize_)) {
            if (map_.begin()->first.index() == 1) --markers_;
            map_.erase(map_.begin());
        }
        return false;
    }

    int32_t maxSize_;
    int64_t flushWait_;
    std::shared_ptr<NameableTimer> timer_;
    std::shared_ptr<TimerTask> task_;
    Entries map_;
    size_t markers_ = 0;
    // Set once, before the map is used; the task reads its copy in state_.
    std::shared_ptr<platform::Monitor> mutex_;
    std::shared_ptr<Shared> state_;
};

}  // namespace util
