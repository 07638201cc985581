#include "util/ReflectiveEventDispatch.h"

#include "platform/Deadline.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <iostream>
#include <optional>
#include <sstream>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

namespace util {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.ReflectiveEventDispatch");
    return log;
}

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}


// The same listener: the same object under the same ownership.
bool sameListener(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return a.get() == b.get() && !a.owner_before(b) && !b.owner_before(a);
}

// The dispatch thread's sleep is a futex word of its own rather than a
// monitor wait: an idle thread is woken for nearly every burst, and a monitor
// wait costs several locks and a wasted wake-up call each time (a condition
// variable hands its mutex back marked as contended). The word is 0 while the
// thread may sleep and 1 once somebody woke it.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

uint32_t* futexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void futexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while the word is 0, at most millis ms (0: until woken). Returns
// early on a spurious wake-up too: the caller looks at its queue again anyway.
void futexSleep(std::atomic<uint32_t>& word, int64_t millis) {
    if (word.load(std::memory_order_acquire) != 0) return;
    if (millis <= 0) {
        ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
        return;
    }
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(millis / 1000);
    relative.tv_nsec = static_cast<long>((millis % 1000) * 1000000);
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, 0u, &relative, nullptr, 0);
}

// Operation names are short (most of 8 to 16 characters), and those of one
// source or listener kind differ mostly in length: compared in place, a
// length and two words settle most of them, with no call out.
inline bool sameName(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8 || n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return false;
    // The last eight characters, overlapping the first eight when shorter.
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    return x == y;
}

// Tells dispatcher instances apart in thread names.
std::atomic<int32_t> dispatchNumber{0};

// The core whose run() the current thread is in: a dispatch thread runs
// exactly one, from start to end.
thread_local const void* runningCore = nullptr;

}  // namespace

class ReflectiveEventDispatch::Core {
public:
    struct Item {
        std::shared_ptr<const EventObject> event;  // null for the close marker
        std::string name;
        bool progress = false;  // fired by fireProgress
    };
    // Shared with the deliveries that took them; changed in place only where
    // no delivery can hold them (see unshared).
    using Listeners = std::shared_ptr<std::vector<Registration>>;

    Core(const void* owner, std::function<int64_t()> clock) : owner_(owner), clock_(std::move(clock)) {}

    void run();
    // Moves the state forward under lock_; true when it changed, and then the
    // caller wakes the waiters (wakeWaiters) once lock_ is released.
    bool setStateLocked(int32_t newState);
    // Wakes the dispatch thread and every thread waiting on the monitor
    // (close() for the end). Never called with lock_ held.
    void wakeWaiters();
    // Wakes the dispatch thread from its sleep; for a fire that found it idle.
    void wakeDispatchThread() {
        wakeWord_.store(1, std::memory_order_release);
        futexWake(wakeWord_);
    }
    // Moves the state forward and wakes the waiters.
    void setState(int32_t newState);
    // Queues an item under lock_; true when the dispatch thread may be
    // waiting for it and must be woken.
    bool pushLocked(Item item);
    // Takes the whole queue into burst under lock_; returns the progress
    // events in it.
    size_t takeLocked(std::vector<Item>& burst);
    // Asked on every event and by every dispatch-thread check, so it is a
    // plain comparison with the core this thread runs (run() sets it).
    bool onDispatchThread() const { return runningCore == this; }
    void report(const std::exception_ptr& exception, const std::string& where);

    const void* const owner_;
    platform::Thread* thread_ = nullptr;  // identity only
    std::string threadName_;

    // The registrations of one source.
    struct Source {
        std::weak_ptr<const void> owner;  // set for a watched source
        bool watched = false;
        // Operation name -> listeners. A source has a few names (those of the
        // listener kinds registered for it), and most sources live for one
        // request, so a short list beats a hash table that allocates a node
        // per name and hashes the name on every look-up.
        struct Names {
            using Entry = std::pair<std::string, Listeners>;
            std::vector<Entry> entries;
            using iterator = std::vector<Entry>::iterator;
            iterator begin() { return entries.begin(); }
            iterator end() { return entries.end(); }
            bool empty() const { return entries.empty(); }
            iterator find(const std::string& name) {
                return std::find_if(entries.begin(), entries.end(),
                                    [&name](const Entry& e) { return sameName(e.first, name); });
            }
            // The same, looking first at the entry at hint: the names of a
            // listener kind are registered, and changed, in one order, so
            // the next name of a change is mostly the entry after the last.
            iterator find(const std::string& name, size_t hint) {
                if (hint < entries.size() && sameName(entries[hint].first, name))
                    return entries.begin() + static_cast<std::ptrdiff_t>(hint);
                return find(name);
            }
            Listeners& get(const std::string& name, size_t& hint) {
                auto it = find(name, hint);
                if (it == entries.end()) {
                    if (entries.empty()) entries.reserve(8);
                    entries.emplace_back(name, Listeners());
                    it = entries.end() - 1;
                }
                hint = static_cast<size_t>(it - entries.begin()) + 1;
                return it->second;
            }
            void eraseEmpty() {
                entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.second; }),
                              entries.end());
            }
        };
        Names byName;
    };
    // The registrations of the source at that address, or null. Drops those
    // of a watched source that is gone: the address may belong to another
    // object by now. Under lock_; `dropped` receives what is dropped so that
    // listeners are released after the lock.
    Source* findSource(const void* address, std::vector<Source>* dropped);

    // Guards the fields from handler_ to idle_. A plain mutex held only for a
    // few steps, never across a call out, so that producers, registrations
    // and the dispatch thread rarely wait for one another, and never sleep
    // for it the way they would on a monitor.
    mutable std::mutex lock_;
    std::shared_ptr<ExceptionHandler> handler_;
    std::unordered_map<const void*, Source> listeners_;
    // Pending deliveries, taken by the dispatch thread a burst at a time.
    // Its length is the producers' business: the engine's producers fire a
    // bounded number of events per request and per byte batch.
    std::vector<Item> eventQueue_;
    int32_t state_ = VIRGIN;
    // Set by the dispatch thread when it found the queue empty and is about to
    // wait; the first fire after that wakes it, later ones need not.
    bool idle_ = false;
    // Set with idle_ while the thread waits, at most the progress delay, for
    // more progress after a burst that held some: a progress event queued
    // meanwhile does not wake it, it is taken when the wait ends.
    bool lingering_ = false;
    // What the queue holds besides progress: an urgent item ends a linger.
    bool urgentQueued_ = false;
    size_t progressQueued_ = 0;
    // The progress delay (ms); 0 makes fireProgress a plain fire.
    int64_t progressDelay_ = 0;

    // Waited on by close() for the end. Taken before lock_, never after it.
    mutable platform::Monitor monitor_;
    // The dispatch thread sleeps on it while idle_ (futexSleep); reset to 0
    // under lock_ with idle_ set, so that a fire that finds the thread idle
    // (and therefore sets it to 1 after taking lock_) is never missed.
    std::atomic<uint32_t> wakeWord_{0};

    std::atomic<int32_t> priority_{5};
    std::atomic<int64_t> deliveries_{0};
    std::atomic<int64_t> wakeUps_{0};

private:
    void invoke(const Registration& listener, const std::string& name, const EventObject& event, bool timed);
    const ListenerMethodTable::Method* resolve(const Registration& listener, const std::string& name,
                                               const EventObject& event);
    std::string listenerText(const Registration& listener) const;

    const std::function<int64_t()> clock_;
    // Resolved operations: (table, event type) -> name -> operation. Dispatch thread only. A table
    // has a handful of names, and an event type reaches one or two of them: a short list compared
    // by name is cheaper than hashing the name on every delivery.
    using ResolvedNames = std::vector<std::pair<std::string, const ListenerMethodTable::Method*>>;
    struct Resolved {
        const ListenerMethodTable* table;
        const std::type_info* eventType;
        ResolvedNames names;
    };
    // A few dozen entries at most (listener kinds times the event types they hear), walked by
    // the table's address: a progress burst alternates between the listeners of an event, so the
    // last look-up rarely matches, and hashing a type means hashing its name. A deque keeps the
    // entries in place for lastNames_.
    std::deque<Resolved> methodCache_;
    // The last look-up's entry: deliveries of one event to its listeners, and a burst of one kind
    // of event, ask for the same one.
    const ListenerMethodTable* lastTable_ = nullptr;
    const std::type_info* lastType_ = nullptr;
    ResolvedNames* lastNames_ = nullptr;
};

ReflectiveEventDispatch::Core::Source* ReflectiveEventDispatch::Core::findSource(const void* address,
                                                                                std::vector<Source>* dropped) {
    auto it = listeners_.find(address);
    if (it == listeners_.end()) return nullptr;
    if (it->second.watched && it->second.owner.expired()) {
        if (dropped) dropped->push_back(std::move(it->second));
        listeners_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool ReflectiveEventDispatch::Core::setStateLocked(int32_t newState) {
    if (newState == state_) return false;
    if (newState < state_) throw platform::IllegalStateException("State changes must be strictly increasing.");
    if (newState < VIRGIN || newState > DONE)
        throw platform::IllegalArgumentException("Illegal state: " + std::to_string(newState));
    state_ = newState;
    return true;
}

void ReflectiveEventDispatch::Core::wakeWaiters() {
    wakeDispatchThread();
    platform::Synchronized sync(monitor_);
    monitor_.notifyAll();
}

void ReflectiveEventDispatch::Core::setState(int32_t newState) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        changed = setStateLocked(newState);
    }
    if (changed) wakeWaiters();
}

bool ReflectiveEventDispatch::Core::pushLocked(Item item) {
    const bool progress = item.progress;
    eventQueue_.push_back(std::move(item));
    if (progress) {
        ++progressQueued_;
    } else {
        urgentQueued_ = true;
    }
    if (!idle_) return false;
    // A thread that lingers for progress takes this one when its wait ends.
    if (progress && lingering_) return false;
    idle_ = false;
    lingering_ = false;
    return true;
}

size_t ReflectiveEventDispatch::Core::takeLocked(std::vector<Item>& burst) {
    burst.swap(eventQueue_);
    const size_t progress = progressQueued_;
    urgentQueued_ = false;
    progressQueued_ = 0;
    idle_ = false;
    lingering_ = false;
    return progress;
}

void ReflectiveEventDispatch::Core::run() {
    struct Running {
        explicit Running(const void* core) { runningCore = core; }
        ~Running() { runningCore = nullptr; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(this);
    const std::shared_ptr<platform::ThreadState> self = platform::ThreadState::current();
    // Only touches the futex word: the interrupting thread takes no lock.
    platform::InterruptAction wakeOnInterrupt([this] { wakeDispatchThread(); });
    int64_t counter = 0;
    // The burst taken from the queue; its storage goes back and forth with
    // the queue's, so that steady delivery allocates nothing for the queue.
    std::vector<Item> burst;
    size_t next = 0;
    bool done = false;
    // The progress events of the bursts taken since the thread last woke:
    // after progress more is likely on its way, and the thread lingers for
    // it rather than being woken for each. Counted over all those bursts, as
    // a listener that answers progress with an event of its own (a task
    // queued behind it) makes a burst without progress that ends the
    // thread's work. Unless the last linger found nothing: a single slow
    // flow (one event now and then) is then served as it comes, one wake-up
    // per event, until a burst holds several again.
    size_t hadProgress = 0;
    bool woke = false;  // slept since the last burst was taken
    bool fruitless = false;
    // The end of the linger (clock_ ms), while the thread lingers.
    std::optional<int64_t> lingerEnd;
    while (!done) {
        if (next == burst.size()) {
            burst.clear();
            next = 0;
            {
                // What the thread itself queued while delivering, and what came
                // meanwhile, is taken at once: the thread is awake anyway.
                std::lock_guard<std::mutex> guard(lock_);
                if (state_ == DONE) break;
                if (!eventQueue_.empty() && !lingerEnd) {
                    hadProgress = (woke ? 0 : hadProgress) + takeLocked(burst);
                    woke = false;
                    continue;
                }
            }
            // Look again as the thread goes idle: a fire that came after the
            // look above either is seen now or finds idle_ set and wakes the
            // sleep below.
            int64_t waitMillis = 0;  // 0: until woken
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (state_ == DONE) break;
                if (lingerEnd) {
                    const int64_t now = clock_();
                    if (urgentQueued_ || now >= *lingerEnd) {
                        lingerEnd.reset();
                        if (!eventQueue_.empty()) {
                            fruitless = false;
                            hadProgress = takeLocked(burst);
                            woke = false;
                            continue;
                        }
                        // Nothing came while it lingered: the flow has paused.
                        fruitless = true;
                        hadProgress = 0;
                    } else {
                        waitMillis = *lingerEnd - now;
                    }
                } else if (!eventQueue_.empty()) {
                    hadProgress = (woke ? 0 : hadProgress) + takeLocked(burst);
                    woke = false;
                    continue;
                } else if (hadProgress > (fruitless ? 1 : 0) && progressDelay_ > 0) {
                    fruitless = false;
                    const int64_t now = clock_();
                    lingerEnd = platform::Deadline::addMillis(now, progressDelay_);
                    waitMillis = progressDelay_;
                }
                idle_ = true;
                lingering_ = waitMillis > 0;
                wakeWord_.store(0, std::memory_order_relaxed);
            }
            // An interruption ends the dispatcher, whether it came while the
            // thread delivered (the flag is still set) or while it slept
            // (the interrupt action woke it).
            bool interrupted = self->testAndClearInterrupt();
            if (!interrupted) {
                futexSleep(wakeWord_, waitMillis);
                wakeUps_.fetch_add(1, std::memory_order_relaxed);
                woke = true;
                interrupted = self->testAndClearInterrupt();
            }
            if (interrupted) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    idle_ = false;
                    lingering_ = false;
                    setStateLocked(DONE);
                }
                platform::Synchronized sync(monitor_);
                monitor_.notifyAll();
                break;
            }
            continue;
        }
        Item item = std::move(burst[next++]);
        if (!item.event) {
            // The close marker: nothing is queued behind it.
            setState(DONE);
            done = true;
            break;
        }
        Listeners listeners;
        std::vector<Source> stale;  // released after the lock
        {
            // The listeners are looked up when the event is taken, one event
            // at a time: registrations made while earlier events of the burst
            // ran count for the later ones.
            std::lock_guard<std::mutex> guard(lock_);
            if (Source* source = findSource(item.event->getSource(), &stale)) {
                auto named = source->byName.find(item.name);
                if (named != source->byName.end()) listeners = named->second;
            }
        }
        if (!listeners) {
            // Nobody listens; whoever waits on the event must not wait for ever.
            item.event->notDelivered();
            continue;
        }
        for (const Registration& listener : *listeners) {
            ++counter;
            deliveries_.fetch_add(1, std::memory_order_relaxed);
            invoke(listener, item.name, *item.event, counter % 1000 == 0);
        }
    }
    // Ended by an interruption: what is still queued is never delivered.
    std::vector<Item> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(eventQueue_);
    }
    for (size_t i = next; i < burst.size(); ++i) {
        if (burst[i].event) burst[i].event->notDelivered();
    }
    for (const Item& i : left) {
        if (i.event) i.event->notDelivered();
    }
}

const ListenerMethodTable::Method* ReflectiveEventDispatch::Core::resolve(const Registration& listener,
                                                                           const std::string& name,
                                                                           const EventObject& event) {
    const std::type_info& type = typeid(event);
    if (lastTable_ != listener.table || !lastType_ || !(*lastType_ == type)) {
        ResolvedNames* found = nullptr;
        for (Resolved& r : methodCache_) {
            if (r.table == listener.table && (r.eventType == &type || *r.eventType == type)) {
                found = &r.names;
                break;
            }
        }
        if (!found) found = &methodCache_.emplace_back(Resolved{listener.table, &type, {}}).names;
        lastNames_ = found;
        lastTable_ = listener.table;
        lastType_ = &type;
    }
    ResolvedNames& byName = *lastNames_;
    for (const auto& [known, method] : byName)
        if (sameName(known, name)) return method;
    const ListenerMethodTable::Method* method = listener.table->find(name, event);
    // Failures are not cached: they are programming errors, reported each time.
    if (!method) {
        throw platform::NoSuchMethodException("class=" + ListenerMethodTable::className(typeid(*listener.listener)) +
                                              ",method=" + name);
    }
    byName.emplace_back(name, method);
    return method;
}

void ReflectiveEventDispatch::Core::invoke(const Registration& listener, const std::string& name,
                                           const EventObject& event, bool timed) {
    const int64_t start = timed ? clock_() : 0;
    try {
        resolve(listener, name, event)->call(listener.target, event);
    } catch (...) {
        report(std::current_exception(), listenerText(listener) + "." + name + "(" + event.toString() + ")");
    }
    if (timed) {
        const int64_t elapsed = clock_() - start;
        if (elapsed > DEFAULT_WARNING_TIME) {
            LOG4CXX_DEBUG(logger(), listenerText(listener) << "." << name << "(" << event.toString() << ") hogged the event "
                                                           << "thread (Thread[" << threadName_ << "," << priority_.load()
                                                           << "])for " << elapsed << " millis");
        }
    }
}

std::string ReflectiveEventDispatch::Core::listenerText(const Registration& listener) const {
    std::ostringstream out;
    out << ListenerMethodTable::className(typeid(*listener.listener)) << "@" << listener.identity.get();
    return out.str();
}

void ReflectiveEventDispatch::Core::report(const std::exception_ptr& exception, const std::string& where) {
    std::shared_ptr<ExceptionHandler> handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handler = handler_;
    }
    if (handler) {
        try {
            handler->handleException(ExceptionEvent(owner_, exception));
            return;
        } catch (...) {
            std::cerr << ("Exception in the exception handler: " +
                          platform::describe(std::current_exception(), "exception of unknown type") + "\n");
        }
    }
    std::cerr << ("Exception in " + where + ": " + platform::describe(exception, "exception of unknown type") + "\n");
}

ReflectiveEventDispatch::ReflectiveEventDispatch() : ReflectiveEventDispatch(&steadyMillis) {}

ReflectiveEventDispatch::ReflectiveEventDispatch(std::function<int64_t()> clockMillis)
    : core_(std::make_shared<Core>(this, std::move(clockMillis))) {
    std::shared_ptr<Core> core = core_;
    core->threadName_ = "Reflective Dispatch#" + std::to_string(dispatchNumber.fetch_add(1) + 1);
    thread_ = platform::Thread::create([core] { core->run(); }, core->threadName_);
    thread_->setDaemon(true);
    core->thread_ = thread_.get();
    thread_->start();
}

ReflectiveEventDispatch::~ReflectiveEventDispatch() {
    const bool onDispatch = core_->onDispatchThread();
    try {
        platform::Synchronized sync(core_->monitor_);
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(core_->lock_);
            if (core_->state_ < SHUTTING_DOWN) {
                core_->setStateLocked(SHUTTING_DOWN);
                core_->pushLocked(Core::Item{});
                queued = true;
            }
        }
        if (queued) {
            core_->wakeDispatchThread();
            core_->monitor_.notifyAll();
        }
        for (;;) {
            if (onDispatch) break;
            {
                std::lock_guard<std::mutex> guard(core_->lock_);
                if (core_->state_ == DONE) break;
            }
            try {
                core_->monitor_.wait();
            } catch (const platform::InterruptedException&) {
                LOG4CXX_WARN(logger(), "Closing - ignoring interruption");
            }
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Could not close the dispatcher: " << platform::describe(e));
    }
    if (onDispatch) return;
    try {
        thread_->join();
    } catch (const platform::InterruptedException&) {
        platform::Thread::currentThread()->interrupt();
    } catch (...) {
    }
}

namespace {

// The lists one registration change has made, by the list each replaces: a
// listener kind's names share one list, so a change makes one list per
// kind, not per name. A handful of entries at most; kept on the stack.
template <class List>
class MadeLists {
public:
    const List* find(const void* old) const {
        for (size_t i = 0; i < count_; ++i)
            if (entries_[i].first == old) return &entries_[i].second;
        for (const auto& e : more_)
            if (e.first == old) return &e.second;
        return nullptr;
    }
    void add(const void* old, List list) {
        if (count_ < entries_.size()) {
            entries_[count_++] = {old, std::move(list)};
        } else {
            more_.emplace_back(old, std::move(list));
        }
    }

private:
    std::array<std::pair<const void*, List>, 4> entries_;
    size_t count_ = 0;
    std::vector<std::pair<const void*, List>> more_;
};

// Whether a change for the names may be made to the source's list where it
// lies. The dispatch thread is the only one that keeps a copy of a list
// beyond the lock (the listeners of the event it delivers), so on that
// thread a list that no one but the source's names holds is seen by nobody
// else, now or later; and only when every name that holds it is one of
// those changed, as the others must keep their listeners. Every other
// change makes a new list, as a copy may be in use on the dispatch thread
// right now.
template <class Names, class List>
bool unshared(bool onDispatchThread, Names& byName, const List& list, const std::vector<std::string>& names) {
    if (!onDispatchThread || !list) return false;
    long holders = 0;
    for (const auto& e : byName)
        if (e.second == list) ++holders;
    if (list.use_count() != holders) return false;
    // The names of the change that hold it, each counted once (a name given
    // twice is one name), found the way the change finds them (mostly one
    // after the other). A source has a handful of names; one with more is
    // simply changed by copy.
    if (byName.entries.size() > 64) return false;
    uint64_t counted = 0;
    long changed = 0;
    size_t hint = 0;
    for (const std::string& name : names) {
        auto it = byName.find(name, hint);
        if (it == byName.end()) continue;
        const auto at = static_cast<size_t>(it - byName.begin());
        hint = at + 1;
        if (it->second != list || (counted >> at & 1u)) continue;
        counted |= uint64_t{1} << at;
        ++changed;
    }
    return changed == holders;
}

}  // namespace

void ReflectiveEventDispatch::addRegistration(const SourceKey& source, Registration registration,
                                              const std::vector<std::string>& names) {
    if (!source.address) throw platform::NullPointerException("source");
    std::vector<Core::Source> stale;  // released after the lock
    std::lock_guard<std::mutex> guard(core_->lock_);
    Core::Source* entry = core_->findSource(source.address, &stale);
    if (!entry) {
        entry = &core_->listeners_[source.address];
        entry->owner = source.owner;
        entry->watched = !source.owner.expired();
    }
    auto& byName = entry->byName;
    const bool onDispatch = core_->onDispatchThread();
    MadeLists<Core::Listeners> made;
    size_t hint = 0;
    for (const std::string& name : names) {
        Core::Listeners& set = byName.get(name, hint);
        const void* old = set.get();
        if (const Core::Listeners* done = made.find(old)) {
            set = *done;
            continue;
        }
        if (unshared(onDispatch, byName, set, names)) {
            for (const Registration& r : *set) {
                if (sameListener(r.identity, registration.identity))
                    throw platform::IllegalStateException("Listener already added");
            }
            set->push_back(registration);
            made.add(old, set);
            continue;
        }
        auto copy = std::make_shared<std::vector<Registration>>();
        if (set) {
            for (const Registration& r : *set) {
                if (sameListener(r.identity, registration.identity))
                    throw platform::IllegalStateException("Listener already added");
            }
            copy->reserve(set->size() + 1);
            copy->insert(copy->end(), set->begin(), set->end());
        } else {
            copy->reserve(4);
        }
        copy->push_back(registration);
        set = std::move(copy);
        made.add(old, set);
    }
}

void ReflectiveEventDispatch::removeRegistration(const void* source, const std::shared_ptr<const void>& identity,
                                                 const std::vector<std::string>& names) {
    // Listeners whose last owner was a registration go away after the lock
    // is released: the replaced lists are kept until then (one per kind).
    MadeLists<Core::Listeners> dropped;
    std::vector<Registration> removed;  // released after the lock, as the dropped lists
    std::vector<Core::Source> stale;
    std::lock_guard<std::mutex> guard(core_->lock_);
    Core::Source* entry = core_->findSource(source, &stale);
    if (!entry) throw platform::IllegalArgumentException("Listener not registered.");
    auto& byName = entry->byName;
    const bool onDispatch = core_->onDispatchThread();
    // As in addRegistration: one new list per old list; none when the
    // listener was the only one.
    MadeLists<Core::Listeners> made;
    size_t hint = 0;
    for (const std::string& name : names) {
        auto named = byName.find(name, hint);
        // A name whose last listener has gone is left without a list until
        // the end (see there).
        if (named == byName.end() || !named->second)
            throw platform::IllegalArgumentException("Listener not registered.");
        hint = static_cast<size_t>(named - byName.begin()) + 1;
        const void* old = named->second.get();
        Core::Listeners next;
        if (const Core::Listeners* done = made.find(old)) {
            next = *done;
        } else if (named->second->size() > 1 && unshared(onDispatch, byName, named->second, names)) {
            // See addRegistration: a list only the names hold changes in place.
            std::vector<Registration>& list = *named->second;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&identity](const Registration& r) { return sameListener(r.identity, identity); });
            if (it == list.end()) throw platform::IllegalArgumentException("Listener not registered.");
            removed.push_back(std::move(*it));
            list.erase(it);
            next = named->second;
            made.add(old, next);
        } else {
            bool found = false;
            std::shared_ptr<std::vector<Registration>> copy;
            for (const Registration& r : *named->second) {
                if (sameListener(r.identity, identity)) {
                    found = true;
                    continue;
                }
                if (!copy) {
                    copy = std::make_shared<std::vector<Registration>>();
                    copy->reserve(named->second->size());
                }
                copy->push_back(r);
            }
            if (!found) throw platform::IllegalArgumentException("Listener not registered.");
            if (copy) next = std::move(copy);
            made.add(old, next);
            dropped.add(old, named->second);
        }
        named->second = std::move(next);
    }
    // The names left without listeners go in one sweep rather than one
    // erase each (a request's source loses all its names at its end); a
    // failure above leaves them without a list, which every look-up takes
    // for no listener.
    byName.eraseEmpty();
    if (byName.empty()) core_->listeners_.erase(source);
}

void ReflectiveEventDispatch::removeListenersExcept(const void* keep) {
    std::unordered_map<const void*, Core::Source> dropped;  // released after the lock
    std::lock_guard<std::mutex> guard(core_->lock_);
    dropped.swap(core_->listeners_);
    if (auto kept = dropped.find(keep); kept != dropped.end()) {
        core_->listeners_.emplace(keep, std::move(kept->second));
        dropped.erase(kept);
    }
}

bool ReflectiveEventDispatch::hasListeners(const void* source, const std::string& methodName) const {
    std::lock_guard<std::mutex> guard(core_->lock_);
    auto entry = core_->listeners_.find(source);
    if (entry == core_->listeners_.end()) return false;
    // A watched source that is gone has nobody left to hear it.
    if (entry->second.watched && entry->second.owner.expired()) return false;
    auto named = entry->second.byName.find(methodName);
    return named != entry->second.byName.end() && named->second && !named->second->empty();
}

void ReflectiveEventDispatch::removeListeners(const void* source) {
    std::vector<Core::Source> dropped;  // released after the lock
    std::lock_guard<std::mutex> guard(core_->lock_);
    auto entry = core_->listeners_.find(source);
    if (entry == core_->listeners_.end()) return;
    dropped.push_back(std::move(entry->second));
    core_->listeners_.erase(entry);
}

void ReflectiveEventDispatch::fire(std::shared_ptr<const EventObject> event, const std::string& methodName) {
    Firing firing{std::move(event), methodName, false};
    push(&firing, 1);
}

void ReflectiveEventDispatch::fireProgress(std::shared_ptr<const EventObject> event, const std::string& methodName) {
    Firing firing{std::move(event), methodName, true};
    push(&firing, 1);
}

void ReflectiveEventDispatch::fireAll(std::span<Firing> firings) {
    if (firings.empty()) return;
    push(firings.data(), firings.size());
}

void ReflectiveEventDispatch::setProgressDelay(int64_t millis) {
    if (millis < 0) throw platform::IllegalArgumentException("Illegal progress delay: " + std::to_string(millis));
    std::lock_guard<std::mutex> guard(core_->lock_);
    core_->progressDelay_ = millis;
}

int64_t ReflectiveEventDispatch::getProgressDelay() const {
    std::lock_guard<std::mutex> guard(core_->lock_);
    return core_->progressDelay_;
}

bool ReflectiveEventDispatch::isLingering() const {
    std::lock_guard<std::mutex> guard(core_->lock_);
    return core_->lingering_;
}

void ReflectiveEventDispatch::push(Firing* firings, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!firings[i].event) throw platform::NullPointerException("event");
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(core_->lock_);
        switch (core_->state_) {
            case VIRGIN:
                // Nobody waits for RUNNING: no wake-up for the state itself.
                core_->setStateLocked(RUNNING);
                break;
            case RUNNING:
                break;
            case SHUTTING_DOWN:
                throw platform::IllegalStateException("Events can not be fired after close() is called. event=" +
                                                      firings[0].event->toString() +
                                                      ",method=" + firings[0].methodName);
            default:
                throw platform::IllegalStateException("Dispatch already shut down, events may not be fired. event=" +
                                                      firings[0].event->toString() +
                                                      ",method=" + firings[0].methodName);
        }
        // Only the fire that finds the dispatch thread idle wakes it; the
        // others of a burst are taken along with it.
        for (size_t i = 0; i < count; ++i) {
            Firing& f = firings[i];
            wake |= core_->pushLocked(
                Core::Item{std::move(f.event), std::move(f.methodName), f.progress && core_->progressDelay_ > 0});
        }
    }
    if (wake) core_->wakeDispatchThread();
}

void ReflectiveEventDispatch::close() {
    platform::Synchronized sync(core_->monitor_);
    {
        std::lock_guard<std::mutex> guard(core_->lock_);
        if (core_->state_ == SHUTTING_DOWN || core_->state_ == DONE)
            throw platform::IllegalStateException("Already closed");
        if (core_->onDispatchThread())
            throw platform::IllegalStateException("close() cannot be called from the event dispatch thread.");
        core_->setStateLocked(SHUTTING_DOWN);
        core_->pushLocked(Core::Item{});
    }
    // Held since before the state moved, so the end cannot come between the
    // look below and the wait.
    core_->wakeDispatchThread();
    core_->monitor_.notifyAll();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(core_->lock_);
            if (core_->state_ == DONE) break;
        }
        try {
            core_->monitor_.wait();
        } catch (const platform::InterruptedException& e) {
            LOG4CXX_WARN(logger(), "Closing - ignoring interruption: " << platform::describe(e));
        }
    }
}

void ReflectiveEventDispatch::setExceptionHandler(std::shared_ptr<ExceptionHandler> handler) {
    std::lock_guard<std::mutex> guard(core_->lock_);
    if (core_->state_ != VIRGIN)
        throw platform::IllegalStateException("ExceptionHandler must be set before first event is fired.");
    core_->handler_ = std::move(handler);
}

void ReflectiveEventDispatch::setPriority(int32_t priority) {
    if (priority < 1 || priority > 10)
        throw platform::IllegalArgumentException("Illegal priority: " + std::to_string(priority));
    core_->priority_.store(priority);
}

int32_t ReflectiveEventDispatch::getPriority() const { return core_->priority_.load(); }

int32_t ReflectiveEventDispatch::getState() const {
    std::lock_guard<std::mutex> guard(core_->lock_);
    return core_->state_;
}

bool ReflectiveEventDispatch::isRunning() const { return getState() == RUNNING; }

std::shared_ptr<platform::Thread> ReflectiveEventDispatch::getThread() const { return thread_; }

bool ReflectiveEventDispatch::isDispatchThread() const { return core_->onDispatchThread(); }

int64_t ReflectiveEventDispatch::getDeliveryCount() const { return core_->deliveries_.load(); }

int64_t ReflectiveEventDispatch::getWakeUpCount() const { return core_->wakeUps_.load(); }

void ReflectiveEventDispatch::setState(int32_t newState) { core_->setState(newState); }

void ReflectiveEventDispatch::reportException(const std::exception_ptr& exception, const std::string& where) {
    core_->report(exception, where);
}

}  // namespace util
