#include "util/ReflectiveEventDispatch.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "util/EventListener.h"
#include "util/ExceptionHandler.h"
#include "util/ListenerMethods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using concurrencytest::Gate;
using concurrencytest::waitUntil;
using util::EventObject;
using util::ReflectiveEventDispatch;

// The number makes each event recognisable in the logs. The text form matters too: the dispatcher
// puts it into the message when it refuses an event, as in "event=CountEvent#7".
struct CountEvent : EventObject {
    CountEvent(const void* source, int n) : EventObject(source), n(n) {}
    std::string toString() const override { return "CountEvent#" + std::to_string(n); }
    int n;
};

// Shares just the base with CountEvent, so an operation that takes a CountEvent cannot accept it.
struct OtherEvent : EventObject {
    explicit OtherEvent(const void* source) : EventObject(source) {}
};

// The base is inherited virtually so that a class implementing several listener interfaces still
// has a single EventListener part.
class CountListener : public virtual util::EventListener {
public:
    // These strings have to match the names in the table below; a name without an entry can be
    // registered but fails at delivery.
    inline static const std::vector<std::string> EVENTS{"counted", "reset"};
    virtual void counted(const CountEvent& e) = 0;
    virtual void reset(const CountEvent& e) = 0;
    // The table is built on the first call, and the language makes that initialisation
    // thread-safe. The entries point to virtual functions, so a call through them reaches the
    // override in the listener's own class.
    static const util::ListenerMethods<CountListener>& listenerMethods() {
        static const auto table = util::ListenerMethods<CountListener>()
                                      .add("counted", &CountListener::counted)
                                      .add("reset", &CountListener::reset);
        return table;
    }
};

// Logs each delivery as "name:number" in order of arrival. It has no table of its own and uses the
// one inherited from CountListener.
class Recorder : public CountListener {
public:
    void counted(const CountEvent& e) override { record("counted:" + std::to_string(e.n)); }
    void reset(const CountEvent& e) override { record("reset:" + std::to_string(e.n)); }
    void record(const std::string& s) {
        std::lock_guard l(m_);
        seen_.push_back(s);
    }
    // Returns a copy made under the lock, so a caller can compare it while the dispatch thread
    // goes on recording.
    std::vector<std::string> seen() {
        std::lock_guard l(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::vector<std::string> seen_;
};

// Keeps the descriptions of reported exceptions, such as "IOException: listener 1", in the order
// they were reported. The mutex is needed because reports and checks come from different threads.
class Collector : public util::ExceptionHandler {
public:
    void handleException(const util::ExceptionEvent& e) override {
        std::lock_guard l(m_);
        messages_.push_back(e.describeException());
    }
    std::vector<std::string> messages() {
        std::lock_guard l(m_);
        return messages_;
    }

private:
    std::mutex m_;
    std::vector<std::string> messages_;
};

// A source; any object will do.
struct Source {};

class ReflectiveEventDispatchTest : public ::testing::Test {
protected:
    // A second close() throws, so this closes a dispatcher only if the test has not done so. The
    // comparison relies on the numeric order of the states.
    void TearDown() override {
        if (dispatch.getState() < ReflectiveEventDispatch::SHUTTING_DOWN) dispatch.close();
    }
    void fire(int n, const std::string& name = "counted") { dispatch.fire(std::make_shared<CountEvent>(&source, n), name); }

    // Declared before the dispatcher and therefore destroyed after it, so the address used in
    // registrations stays valid for the dispatcher's whole life.
    Source source;
    ReflectiveEventDispatch dispatch;
};

TEST_F(ReflectiveEventDispatchTest, EventsReachEveryListenerInFiringOrderByName) {
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, CountListener::EVENTS);
    dispatch.addListener(&source, b, "counted");
    std::vector<std::string> all;
    std::vector<std::string> countedOnly;
    // Multiples of 3 go out as "reset": 67 of the 200 events. The first listener has to see all
    // 200, the second the remaining 133 with their order unchanged.
    for (int i = 0; i < 200; ++i) {
        const bool isReset = i % 3 == 0;
        fire(i, isReset ? "reset" : "counted");
        all.push_back((isReset ? "reset:" : "counted:") + std::to_string(i));
        if (!isReset) countedOnly.push_back(all.back());
    }
    dispatch.close();  // everything fired before close is delivered first
    EXPECT_EQ(all, a->seen());
    EXPECT_EQ(countedOnly, b->seen());
}

TEST_F(ReflectiveEventDispatchTest, EveryFireWakesAnIdleDispatchThread) {
    // Each producer fires its next event only once the last one was
    // delivered, so the dispatch thread keeps running dry and going back to
    // sleep while the others fire: a lost wake-up leaves an event undelivered.
    constexpr int PRODUCERS = 4;
    constexpr int EVENTS_EACH = 150;
    // One counter for each producer, as order is promised within a producer's events but depends
    // on thread timing between producers.
    struct Counter : CountListener {
        std::atomic<int> delivered[PRODUCERS] = {};
        std::atomic<bool> outOfOrder{false};
        void counted(const CountEvent& e) override {
            // The event number holds both parts: 302 / 150 is producer 2 and 302 % 150 is its
            // event 2. The counter holds how many of that producer's events came before, so it has
            // to equal the second part.
            std::atomic<int>& mine = delivered[e.n / EVENTS_EACH];
            if (mine.load() != e.n % EVENTS_EACH) outOfOrder = true;
            mine.fetch_add(1);
        }
        void reset(const CountEvent&) override {}
    };
    auto counter = std::make_shared<Counter>();
    dispatch.addListener(&source, counter, "counted");
    std::atomic<bool> stuck{false};
    std::vector<std::shared_ptr<platform::Thread>> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        // The producer number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined below.
        producers.push_back(platform::Thread::create([&, p] {
            for (int i = 0; i < EVENTS_EACH && !stuck; ++i) {
                fire(p * EVENTS_EACH + i);
                // Event i has arrived once the count exceeds i. A timeout sets the shared flag,
                // which also stops the other producers, so that a lost wake-up ends the test
                // early.
                if (!waitUntil([&] { return counter->delivered[p].load() > i; })) stuck = true;
            }
        }));
        producers.back()->start();
    }
    for (auto& t : producers) EXPECT_TRUE(t->join(60000));
    EXPECT_FALSE(stuck.load());
    EXPECT_FALSE(counter->outOfOrder.load());
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(EVENTS_EACH, counter->delivered[p].load());
}

// A group of fires is queued in one step: in order among the plain fires,
// one wake-up of an idle thread for all of it, and all or nothing (a null
// event, or a dispatcher that is closed, queues none of the group).
TEST_F(ReflectiveEventDispatchTest, FireAllQueuesAGroupInOrderWithOneWakeUpAllOrNothing) {
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, CountListener::EVENTS);
    auto event = [&](int n) { return std::make_shared<CountEvent>(&source, n); };
    using Group = std::vector<ReflectiveEventDispatch::Firing>;
    auto fireAll = [&](Group group) { dispatch.fireAll(group); };
    fire(1);
    ASSERT_TRUE(waitUntil([&] { return a->seen().size() == 1; }));
    // Taken after the first delivery, so that the wake-up for event 1 is not charged to the group.
    const int64_t wakeUps = dispatch.getWakeUpCount();
    fireAll({{event(2), "counted", false}, {event(3), "reset", false}, {event(4), "counted", true}});
    ASSERT_TRUE(waitUntil([&] { return a->seen().size() == 4; }));
    // None when the thread had not gone to sleep yet after the first event.
    EXPECT_LE(dispatch.getWakeUpCount() - wakeUps, 1);
    // An empty group is accepted and adds nothing to the log.
    fireAll({});

    // The valid event 5 stands before the null one. Its absence from the log below shows that the
    // group is checked as a whole before any of it is queued.
    EXPECT_THROW(fireAll({{event(5), "counted", false}, {nullptr, "counted", false}}),
                 platform::NullPointerException);
    fire(6);
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:1", "counted:2", "reset:3", "counted:4", "counted:6"}), a->seen());
    // The message names the first event of the refused group, number 7, together with its method.
    try {
        fireAll({{event(7), "reset", false}, {event(8), "counted", false}});
        ADD_FAILURE() << "fired after close";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Dispatch already shut down, events may not be fired. event=CountEvent#7,method=reset", e.what());
    }
}

TEST_F(ReflectiveEventDispatchTest, EventsWithoutRegistrationsAreDropped) {
    auto handler = std::make_shared<Collector>();
    dispatch.setExceptionHandler(handler);
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "counted");
    // A second object of the same type: registrations go by the identity of the source, not by its
    // type.
    Source stranger;
    dispatch.fire(std::make_shared<CountEvent>(&stranger, 1), "counted");
    fire(2, "reset");
    // Delivered after the two dropped events, which shows that dropping does not disturb the
    // dispatch thread.
    fire(3);
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:3"}), a->seen());
    // An event nobody registered for is no error, so the exception handler hears nothing about it.
    EXPECT_TRUE(handler->messages().empty());
}

// Counts the times a dispatcher dropped it undelivered.
struct WatchedEvent : CountEvent {
    // The counter lives outside the event, so it can be read after the event is gone, and it has
    // to outlive each event that refers to it. It is atomic because the drop may be noticed on
    // another thread.
    WatchedEvent(const void* source, int n, std::atomic<int>& dropped) : CountEvent(source, n), dropped_(dropped) {}
    void notDelivered() const noexcept override { ++dropped_; }
    std::atomic<int>& dropped_;
};

TEST_F(ReflectiveEventDispatchTest, DroppedEventsHearThatTheyWereNotDelivered) {
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "counted");
    std::atomic<int> dropped{0};
    Source stranger;
    dispatch.fire(std::make_shared<WatchedEvent>(&stranger, 1, dropped), "counted");  // no such source
    dispatch.fire(std::make_shared<WatchedEvent>(&source, 2, dropped), "reset");      // no such name
    dispatch.fire(std::make_shared<WatchedEvent>(&source, 3, dropped), "counted");    // delivered
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:3"}), a->seen());
    // Events 1 and 2 count; the delivered event 3 must not.
    EXPECT_EQ(2, dropped.load());
}

// A source that goes away without removing its registrations must not hand
// them to the next object that gets its address.
TEST_F(ReflectiveEventDispatchTest, WatchedSourceTakesItsRegistrationsAlong) {
    // Raw storage in which two sources can be built one after the other at the same address, which
    // ordinary allocation would not guarantee.
    struct Place {
        alignas(Source) unsigned char bytes[sizeof(Source)];
    } place;
    // The deleter runs the destructor and frees nothing, because the storage belongs to this
    // function's stack frame.
    auto at = [&] { return std::shared_ptr<Source>(new (place.bytes) Source, [](Source* s) { s->~Source(); }); };
    auto a = std::make_shared<Recorder>();
    std::atomic<int> dropped{0};
    auto first = at();
    // Passing the shared_ptr lets the dispatcher notice the end of the source. The plain address
    // used in other tests says nothing about lifetime.
    dispatch.addListener(first, a, CountListener::EVENTS);
    dispatch.fire(std::make_shared<WatchedEvent>(first.get(), 1, dropped), "counted");
    // Event 1 has to be delivered while its source still exists, so the source is not released
    // before this.
    ASSERT_TRUE(waitUntil([&] { return a->seen().size() == 1; }));
    first.reset();  // gone, registrations still in place
    auto stranger = at();
    // The test proves something only if the address really is reused.
    ASSERT_EQ(static_cast<void*>(place.bytes), static_cast<void*>(stranger.get()));
    // Fired under a name the old source was registered for: it has to be dropped and must not
    // reach the old listener.
    dispatch.fire(std::make_shared<WatchedEvent>(stranger.get(), 2, dropped), "counted");
    // The stranger starts with no registrations: removing fails, adding works.
    EXPECT_THROW(dispatch.removeListener(stranger, a, "counted"), platform::IllegalArgumentException);
    auto b = std::make_shared<Recorder>();
    dispatch.addListener(stranger, b, "reset");
    dispatch.fire(std::make_shared<WatchedEvent>(stranger.get(), 3, dropped), "reset");
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:1"}), a->seen());
    EXPECT_EQ((std::vector<std::string>{"reset:3"}), b->seen());
    EXPECT_EQ(1, dropped.load());
}

TEST_F(ReflectiveEventDispatchTest, ListenersAreTheSameOnlyThroughTheSameOwnership) {
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "counted");
    // Converting to a pointer to the base keeps the shared ownership, so this counts as adding the
    // same listener twice although the pointer type differs.
    EXPECT_THROW(dispatch.addListener(&source, std::shared_ptr<CountListener>(a), "counted"),
                 platform::IllegalStateException);
    // The same object under an ownership of its own (not the registered one)
    // is not the registered listener.
    std::shared_ptr<Recorder> unowned(a.get(), [](Recorder*) {});
    EXPECT_THROW(dispatch.removeListener(&source, unowned, "counted"), platform::IllegalArgumentException);
    // Succeeds because neither of the refused calls above changed the registration.
    dispatch.removeListener(&source, a, "counted");
}

TEST_F(ReflectiveEventDispatchTest, UnknownNameOrEventTypeIsReportedAsNoSuchMethod) {
    auto handler = std::make_shared<Collector>();
    dispatch.setExceptionHandler(handler);
    auto a = std::make_shared<Recorder>();
    // Registration accepts a name that is not in the table; the error comes up at delivery and
    // goes to the exception handler.
    dispatch.addListener(&source, a, std::vector<std::string>{"bogus", "counted"});
    fire(1, "bogus");
    // The name is known but has no operation for this event type, which is reported in the same
    // way as an unknown name.
    dispatch.fire(std::make_shared<OtherEvent>(&source), "counted");  // counted takes a CountEvent
    fire(2);
    dispatch.close();
    // Type names differ between compilers, so the expected text is made with the dispatcher's own
    // helper. It names the listener's class, Recorder, not the interface that holds the table.
    const std::string cls = util::ListenerMethodTable::className(typeid(Recorder));
    EXPECT_EQ((std::vector<std::string>{"NoSuchMethodException: class=" + cls + ",method=bogus",
                                        "NoSuchMethodException: class=" + cls + ",method=counted"}),
              handler->messages());
    EXPECT_EQ((std::vector<std::string>{"counted:2"}), a->seen());
}

TEST_F(ReflectiveEventDispatchTest, ThrowingListenerDoesNotStopOtherListenersOrLaterEvents) {
    // Records before it throws, so the failure happens after the event was received.
    struct Thrower : Recorder {
        void counted(const CountEvent& e) override {
            Recorder::counted(e);
            throw platform::IOException("listener " + std::to_string(e.n));
        }
    };
    auto handler = std::make_shared<Collector>();
    dispatch.setExceptionHandler(handler);
    auto thrower = std::make_shared<Thrower>();
    auto after = std::make_shared<Recorder>();
    dispatch.addListener(&source, thrower, "counted");
    dispatch.addListener(&source, after, "counted");
    fire(1);
    fire(2);
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:1", "counted:2"}), after->seen());
    // Two reports show that the thrower stays registered after its first failure and gets the next
    // event as well.
    EXPECT_EQ((std::vector<std::string>{"IOException: listener 1", "IOException: listener 2"}), handler->messages());
}

TEST_F(ReflectiveEventDispatchTest, StatesAndTheExceptionHandlerRule) {
    EXPECT_EQ(ReflectiveEventDispatch::VIRGIN, dispatch.getState());
    EXPECT_FALSE(dispatch.isRunning());
    // No listener is needed: firing itself moves the state to RUNNING before it returns, so the
    // next line can check without waiting.
    fire(1);
    EXPECT_TRUE(dispatch.isRunning());
    try {
        dispatch.setExceptionHandler(std::make_shared<Collector>());
        FAIL() << "handler accepted after the first event";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("ExceptionHandler must be set before first event is fired.", e.what());
    }
    dispatch.close();
    // close() returns with the state already at DONE, so again no waiting is needed.
    EXPECT_EQ(ReflectiveEventDispatch::DONE, dispatch.getState());
    EXPECT_FALSE(dispatch.isRunning());
}

TEST_F(ReflectiveEventDispatchTest, CloseOfAnUnusedDispatcherAndUseAfterClose) {
    dispatch.close();
    // The dispatch thread has to end even if no event ever woke it.
    EXPECT_TRUE(dispatch.getThread()->join(10000));
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Both calls are refused on the calling thread. The refused event is identified by its text
    // form and method name.
    const std::vector<Case> cases{
        {[&] { dispatch.close(); }, "Already closed"},
        {[&] { fire(7, "reset"); }, "Dispatch already shut down, events may not be fired. event=CountEvent#7,method=reset"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
}

TEST_F(ReflectiveEventDispatchTest, FireWhileShuttingDownFails) {
    Gate gate;
    // Holds the dispatch thread inside a delivery until the gate opens, which keeps the dispatcher
    // in SHUTTING_DOWN long enough to be examined.
    struct Blocker : Recorder {
        Gate* gate = nullptr;
        void counted(const CountEvent&) override { gate->wait(); }
    };
    auto blocker = std::make_shared<Blocker>();
    blocker->gate = &gate;
    dispatch.addListener(&source, blocker, "counted");
    fire(1);
    // close() waits for the delivery in progress, so it needs a thread of its own; called here it
    // would block before the gate could be opened.
    auto closer = platform::Thread::create([&] { dispatch.close(); });
    closer->start();
    // Without this wait the fire below could come before close() took effect and be accepted. The
    // message also differs from the one given after DONE.
    ASSERT_TRUE(waitUntil([&] { return dispatch.getState() == ReflectiveEventDispatch::SHUTTING_DOWN; }));
    try {
        fire(2);
        ADD_FAILURE() << "fired while shutting down";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Events can not be fired after close() is called. event=CountEvent#2,method=counted", e.what());
    }
    // Has to come before the join, because the closing thread is waiting for the blocked listener.
    gate.open();
    EXPECT_TRUE(closer->join(10000));
}

TEST_F(ReflectiveEventDispatchTest, ListenersRunWithoutTheDispatcherLock) {
    // While a listener blocks, producers still fire and registrations change;
    // the listener list is taken when the event is taken, not when it is fired.
    Gate gate;
    // Set by the listener as soon as it is called, so the test knows that event 1 is in delivery
    // and the dispatch thread is held.
    std::atomic<bool> blocking{false};
    struct Blocker : Recorder {
        Gate* gate = nullptr;
        std::atomic<bool>* blocking = nullptr;
        void reset(const CountEvent& e) override {
            *blocking = true;
            gate->wait();
            Recorder::reset(e);
        }
    };
    auto blocker = std::make_shared<Blocker>();
    blocker->gate = &gate;
    blocker->blocking = &blocking;
    auto early = std::make_shared<Recorder>();
    dispatch.addListener(&source, blocker, "reset");
    dispatch.addListener(&source, early, "counted");
    fire(1, "reset");
    ASSERT_TRUE(waitUntil([&] { return blocking.load(); }));
    // Queued while the early listener is still registered. Since the list is read when the event
    // is taken, the changes that follow decide who gets it.
    fire(2);
    auto late = std::make_shared<Recorder>();
    dispatch.addListener(&source, late, "counted");
    dispatch.removeListener(&source, early, "counted");
    gate.open();
    dispatch.close();
    // The early listener was removed before event 2 was taken and gets nothing, while the late one
    // gets an event fired before it was added.
    EXPECT_TRUE(early->seen().empty());
    EXPECT_EQ((std::vector<std::string>{"counted:2"}), late->seen());
}

TEST_F(ReflectiveEventDispatchTest, ListenerMayFireOnItsOwnDispatcherAndNotCloseIt) {
    struct Chain : Recorder {
        ReflectiveEventDispatch* d = nullptr;
        Source* s = nullptr;
        // Needs no lock: it is written on the dispatch thread and read after close() has returned.
        std::string closeFailure;
        void counted(const CountEvent& e) override {
            Recorder::counted(e);
            // Each delivery fires the next number until 3, so one outside event leads to three
            // deliveries, with the later two fired from the dispatch thread.
            if (e.n < 3) d->fire(std::make_shared<CountEvent>(s, e.n + 1), "counted");
            // close() waits for the dispatch thread to finish, which that thread cannot do for
            // itself, so the call has to be refused and not block.
            try {
                d->close();
            } catch (const platform::IllegalStateException& ex) {
                closeFailure = ex.what();
            }
        }
    };
    auto chain = std::make_shared<Chain>();
    chain->d = &dispatch;
    chain->s = &source;
    dispatch.addListener(&source, chain, "counted");
    fire(1);
    // The chain has to be complete before closing, because an event the listener fires after
    // close() has begun would be refused.
    ASSERT_TRUE(waitUntil([&] { return chain->seen().size() == 3; }));
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:1", "counted:2", "counted:3"}), chain->seen());
    EXPECT_EQ("close() cannot be called from the event dispatch thread.", chain->closeFailure);
}

TEST_F(ReflectiveEventDispatchTest, RegistrationErrors) {
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "reset");
    try {
        // The names are taken in order: "counted" is added before the duplicate "reset" throws,
        // and it is not taken back.
        dispatch.addListener(&source, a, std::vector<std::string>{"counted", "reset"});
        FAIL() << "added twice";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Listener already added", e.what());
    }
    // "counted", before the duplicate, stayed registered.
    dispatch.removeListener(&source, a, "counted");
    Source other;
    auto b = std::make_shared<Recorder>();
    // Three ways to miss: a name already removed, a listener that was never added and a source
    // without registrations. Each gives the same message.
    const std::vector<std::function<void()>> notRegistered{
        [&] { dispatch.removeListener(&source, a, "counted"); },
        [&] { dispatch.removeListener(&source, b, "reset"); },
        [&] { dispatch.removeListener(&other, a, "reset"); },
    };
    for (const auto& call : notRegistered) {
        try {
            call();
            ADD_FAILURE() << "removed what was not registered";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ("Listener not registered.", e.what());
        }
    }
    dispatch.removeListener(&source, a, "reset");
    // A source without registrations is accepted here, unlike in removeListener(), which throws.
    dispatch.removeListeners(&source);  // nothing left: does nothing
    fire(1, "reset");
    dispatch.close();
    EXPECT_TRUE(a->seen().empty());
}

// Registrations changed on the dispatch thread itself, as a download's
// engine and its requests change theirs: between deliveries, for a subset of
// the names a list is shared by, and while an event of the same source is
// being delivered (that event keeps the listeners it was taken with).
TEST_F(ReflectiveEventDispatchTest, RegistrationsChangedOnTheDispatchThread) {
    struct Log {
        std::mutex m;
        std::vector<std::string> lines;
        void add(const std::string& line) {
            std::lock_guard l(m);
            lines.push_back(line);
        }
        std::vector<std::string> get() {
            std::lock_guard l(m);
            return lines;
        }
    };
    class Labeled : public CountListener {
    public:
        Labeled(Log& log, std::string label) : log_(log), label_(std::move(label)) {}
        void counted(const CountEvent& e) override {
            if (!label_.empty()) log_.add(label_ + ".counted:" + std::to_string(e.n));
            if (onCounted) std::exchange(onCounted, nullptr)(e.n);
        }
        void reset(const CountEvent& e) override { log_.add(label_ + ".reset:" + std::to_string(e.n)); }
        std::function<void(int)> onCounted;

    private:
        Log& log_;
        std::string label_;
    };
    Log log;
    Source control;
    auto a = std::make_shared<Labeled>(log, "a");
    auto b = std::make_shared<Labeled>(log, "b");
    auto c = std::make_shared<Labeled>(log, "c");
    const std::vector<std::string> counted{"counted"};
    const std::vector<std::string> reset{"reset"};
    auto on = [&](int n, const std::string& name) { dispatch.fire(std::make_shared<CountEvent>(&source, n), name); };
    auto attempt = [&](const std::function<void()>& call) {
        try {
            call();
            log.add("no failure");
        } catch (const std::exception& e) {
            log.add(e.what());
        }
    };
    // Step k runs on the dispatch thread in the driver's delivery of event k,
    // fires what it wants heard and then the next step's event, so that each
    // step's events are delivered before the next step changes anything.
    std::vector<std::function<void()>> steps;
    auto next = [&](int k) { dispatch.fire(std::make_shared<CountEvent>(&control, k), "counted"); };
    steps.push_back([&] {
        dispatch.addListener(&source, a, CountListener::EVENTS);
        dispatch.addListener(&source, b, CountListener::EVENTS);
        dispatch.addListener(&source, c, counted);  // "reset" keeps a and b alone
        on(0, "counted");
        on(0, "reset");
        next(1);
    });
    steps.push_back([&] {
        dispatch.removeListener(&source, b, CountListener::EVENTS);
        on(1, "counted");
        on(1, "reset");
        next(2);
    });
    steps.push_back([&] {
        dispatch.removeListener(&source, a, counted);  // still hears "reset"
        on(2, "counted");
        on(2, "reset");
        next(3);
    });
    steps.push_back([&] {
        dispatch.addListener(&source, b, CountListener::EVENTS);
        attempt([&] { dispatch.addListener(&source, b, counted); });
        attempt([&] { dispatch.removeListener(&source, a, counted); });
        on(3, "counted");
        on(3, "reset");
        next(4);
    });
    steps.push_back([&] {
        // c hears counted:4 first: it drops b and takes a in while b has
        // yet to hear that same event.
        c->onCounted = [&](int) {
            dispatch.removeListener(&source, b, counted);
            dispatch.addListener(&source, a, counted);
            on(5, "counted");
            next(5);
        };
        on(4, "counted");
    });
    steps.push_back([&] {
        dispatch.removeListener(&source, c, counted);
        dispatch.removeListener(&source, a, CountListener::EVENTS);
        dispatch.removeListener(&source, b, reset);
        log.add(dispatch.hasListeners(&source, "counted") || dispatch.hasListeners(&source, "reset") ? "left"
                                                                                                     : "none left");
        log.add("end");
    });
    class Driver : public CountListener {
    public:
        explicit Driver(std::vector<std::function<void()>>& steps) : steps_(steps) {}
        void counted(const CountEvent& e) override { steps_.at(static_cast<size_t>(e.n))(); }
        void reset(const CountEvent&) override {}

    private:
        std::vector<std::function<void()>>& steps_;
    };
    auto run = std::make_shared<Driver>(steps);
    dispatch.addListener(&control, run, counted);
    next(0);
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = log.get();
        return !lines.empty() && lines.back() == "end";
    }));
    dispatch.close();
    const std::vector<std::string> expected{
        "a.counted:0", "b.counted:0", "c.counted:0", "a.reset:0", "b.reset:0",
        "a.counted:1", "c.counted:1", "a.reset:1",
        "c.counted:2", "a.reset:2",
        "Listener already added", "Listener not registered.",
        "c.counted:3", "b.counted:3", "a.reset:3", "b.reset:3",
        "c.counted:4", "b.counted:4",
        "c.counted:5", "a.counted:5",
        "none left", "end"};
    EXPECT_EQ(expected, log.get());
}

TEST(ReflectiveEventDispatchTimingTest, EveryThousandthDeliveryIsTimed) {
    std::atomic<int> clockReads{0};
    // The injected clock counts its readings. Its value is constant because the test checks how
    // often time is asked for, not what is measured.
    ReflectiveEventDispatch dispatch([&] {
        ++clockReads;
        return int64_t{0};
    });
    Source source;
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "counted");
    // Deliveries 1 to 999 must not read the clock. The wait on the delivery count makes sure they
    // are finished before the readings are checked.
    for (int i = 0; i < 999; ++i) dispatch.fire(std::make_shared<CountEvent>(&source, i), "counted");
    ASSERT_TRUE(waitUntil([&] { return dispatch.getDeliveryCount() == 999; }));
    EXPECT_EQ(0, clockReads.load());
    dispatch.fire(std::make_shared<CountEvent>(&source, 999), "counted");
    dispatch.close();
    // Delivery 1000 accounts for two readings. close() has waited for that delivery, so the count
    // is final.
    EXPECT_EQ(2, clockReads.load());
}

// Progress waits for the dispatch thread while that thread lingers after
// progress, at most the delay by the dispatcher's clock; any other fire ends
// the wait at once; nothing changes places.
TEST(ReflectiveEventDispatchProgressTest, ProgressWaitsAtMostTheDelayAndOtherEventsAtNoTime) {
    // The dispatcher's time moves just when the test changes this value. It is declared first
    // because the dispatcher's clock function refers to it.
    std::atomic<int64_t> now{1000};
    ReflectiveEventDispatch dispatch([&] { return now.load(); });
    // In units of the injected clock: a linger that begins at 1000 ends at 1050.
    dispatch.setProgressDelay(50);
    EXPECT_EQ(50, dispatch.getProgressDelay());
    Source source;
    // What was delivered, and the clock at its delivery.
    struct Timed : CountListener {
        explicit Timed(std::atomic<int64_t>& clock) : clock(clock) {}
        void counted(const CountEvent& e) override { add("counted:" + std::to_string(e.n)); }
        void reset(const CountEvent& e) override { add("reset:" + std::to_string(e.n)); }
        // Adds the clock's value to the entry, as in "counted:2@1050", so that the final
        // comparison checks when an event was delivered as well as its order.
        void add(const std::string& what) {
            std::lock_guard l(m);
            seen.push_back(what + "@" + std::to_string(clock.load()));
        }
        std::vector<std::string> all() {
            std::lock_guard l(m);
            return seen;
        }
        size_t count() { return all().size(); }
        std::atomic<int64_t>& clock;
        std::mutex m;
        std::vector<std::string> seen;
    };
    auto timed = std::make_shared<Timed>(now);
    dispatch.addListener(&source, timed, CountListener::EVENTS);
    // The two kinds of fire use different event names, so the log shows which kind each entry came
    // from.
    auto progress = [&](int n) { dispatch.fireProgress(std::make_shared<CountEvent>(&source, n), "counted"); };
    auto plain = [&](int n) { dispatch.fire(std::make_shared<CountEvent>(&source, n), "reset"); };

    // Nothing has flowed yet: the first progress wakes the thread at once.
    progress(1);
    ASSERT_TRUE(waitUntil([&] { return timed->count() == 1; }));
    // Now it lingers for more (until 1050); progress queued meanwhile does
    // not wake it (a wake-up would end the linger before fire returns)...
    ASSERT_TRUE(waitUntil([&] { return dispatch.isLingering(); }));
    progress(2);
    progress(3);
    EXPECT_TRUE(dispatch.isLingering());
    // One unit short of the end, so the dispatcher has to go on waiting.
    now = 1049;
    EXPECT_TRUE(dispatch.isLingering());
    // ...and is taken once the clock reaches the linger's end.
    now = 1050;
    ASSERT_TRUE(waitUntil([&] { return timed->count() == 3; }));

    // Lingering again (until 1100): a plain fire wakes it at once and takes
    // the progress before it along, in firing order.
    ASSERT_TRUE(waitUntil([&] { return dispatch.isLingering(); }));
    // Queued during a linger that would last until 1100. Its stamp of 1050 in the final list shows
    // that the plain event behind it released it early.
    progress(4);
    plain(5);
    ASSERT_TRUE(waitUntil([&] { return timed->count() == 5; }));

    // A linger that finds nothing ends at its time; the next progress is
    // then a single event again and wakes the thread at once.
    ASSERT_TRUE(waitUntil([&] { return dispatch.isLingering(); }));
    now = 1100;
    ASSERT_TRUE(waitUntil([&] { return !dispatch.isLingering(); }));
    progress(6);
    ASSERT_TRUE(waitUntil([&] { return timed->count() == 6; }));
    // Served one at a time now: no linger after a single event (the clock
    // stands still, so a linger would hold the next one for ever).
    progress(7);
    ASSERT_TRUE(waitUntil([&] { return timed->count() == 7; }));
    dispatch.close();
    // Events 2 and 3 share the stamp 1050 because they waited together, while event 1 left at 1000
    // without delay. Event 7 carries the same time as event 6, so it was not held back.
    EXPECT_EQ((std::vector<std::string>{"counted:1@1000", "counted:2@1050", "counted:3@1050", "counted:4@1050",
                                        "reset:5@1050", "counted:6@1100", "counted:7@1100"}),
              timed->all());
}

// A listener that answers progress with an event of its own (an engine
// queues its scheduling pass behind a request's end) makes a burst of no
// progress the last one the thread takes before it would sleep. The thread
// still lingers then, so the progress that follows does not wake it each
// time: otherwise every such answer costs one more wake-up.
TEST(ReflectiveEventDispatchProgressTest, ProgressAnsweredOnTheDispatchThreadStillLingers) {
    std::atomic<int64_t> now{1000};  // stands still: a linger only an urgent fire ends
    ReflectiveEventDispatch dispatch([&] { return now.load(); });
    dispatch.setProgressDelay(50);
    Source source;
    struct Answering : CountListener {
        // Refers to the dispatcher and the source, since it fires while handling an event. Both
        // are declared before it in the test and outlive it.
        explicit Answering(ReflectiveEventDispatch& d, Source& s) : dispatch(d), source(s) {}
        void counted(const CountEvent& e) override {
            add("counted:" + std::to_string(e.n));
            // The answer has ten times the number of the event, so 1 is answered by 10 and 2 by
            // 20, and the log shows which answer belongs to which progress.
            dispatch.fire(std::make_shared<CountEvent>(&source, e.n * 10), "reset");
        }
        void reset(const CountEvent& e) override { add("reset:" + std::to_string(e.n)); }
        void add(const std::string& what) {
            std::lock_guard l(m);
            seen.push_back(what);
        }
        size_t count() {
            std::lock_guard l(m);
            return seen.size();
        }
        ReflectiveEventDispatch& dispatch;
        Source& source;
        std::mutex m;
        std::vector<std::string> seen;
    };
    auto answering = std::make_shared<Answering>(dispatch, source);
    dispatch.addListener(&source, answering, CountListener::EVENTS);

    // Woken by the first progress (nothing flowed before), then its answer.
    dispatch.fireProgress(std::make_shared<CountEvent>(&source, 1), "counted");
    ASSERT_TRUE(waitUntil([&] { return answering->count() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return dispatch.isLingering(); }));
    dispatch.fireProgress(std::make_shared<CountEvent>(&source, 2), "counted");
    EXPECT_TRUE(dispatch.isLingering());  // not woken
    // Event 2 is queued but not delivered: the count still covers just event 1 and its answer.
    EXPECT_EQ(2u, answering->count());
    // A plain fire ends the linger and takes the progress along, in order.
    dispatch.fire(std::make_shared<CountEvent>(&source, 3), "reset");
    // Waits for the last answer as well. If close() began while event 2 was being handled, the
    // listener's own fire would be refused.
    ASSERT_TRUE(waitUntil([&] { return answering->count() == 5; }));
    dispatch.close();
    // Event 3 was queued before event 2 was handled, so the answer 20 comes after it. The list is
    // read without its lock because the dispatch thread has ended.
    EXPECT_EQ((std::vector<std::string>{"counted:1", "reset:10", "counted:2", "reset:3", "reset:20"}),
              answering->seen);
}

TEST(ReflectiveEventDispatchProgressTest, WithoutADelayProgressIsAPlainFire) {
    ReflectiveEventDispatch dispatch;
    // The delay is 0 unless it is set, and a negative value is refused.
    EXPECT_EQ(0, dispatch.getProgressDelay());
    EXPECT_THROW(dispatch.setProgressDelay(-1), platform::IllegalArgumentException);
    Source source;
    auto a = std::make_shared<Recorder>();
    dispatch.addListener(&source, a, "counted");
    // Each event has to arrive before the next is fired, so one that was held back would show up
    // as a timeout. The last check confirms that the dispatcher did not begin to linger.
    for (int i = 0; i < 3; ++i) {
        dispatch.fireProgress(std::make_shared<CountEvent>(&source, i), "counted");
        ASSERT_TRUE(waitUntil([&] { return a->seen().size() == static_cast<size_t>(i + 1); }));
        EXPECT_FALSE(dispatch.isLingering());
    }
    dispatch.close();
    // After close() progress is refused with the same exception type as a plain event.
    EXPECT_THROW(dispatch.fireProgress(std::make_shared<CountEvent>(&source, 9), "counted"),
                 platform::IllegalStateException);
}

TEST(ReflectiveEventDispatchThreadTest, DispatchThreadIsANumberedDaemon) {
    // Two dispatchers exist at once so that their thread names can be compared: the prefix is the
    // same, the full names have to differ.
    ReflectiveEventDispatch first;
    ReflectiveEventDispatch second;
    const std::string prefix = "Reflective Dispatch#";
    for (auto* d : {&first, &second}) {
        EXPECT_EQ(prefix, d->getThread()->getName().substr(0, prefix.size()));
        EXPECT_TRUE(d->getThread()->isDaemon());
    }
    EXPECT_NE(first.getThread()->getName(), second.getThread()->getName());
}

TEST(ReflectiveEventDispatchThreadTest, InterruptedDispatchThreadEndsTheDispatcher) {
    ReflectiveEventDispatch dispatch;
    // Comes before any fire, so the thread is interrupted in a dispatcher that has not yet run.
    // The state has to reach DONE without a call to close().
    dispatch.getThread()->interrupt();
    ASSERT_TRUE(dispatch.getThread()->join(10000));
    EXPECT_EQ(ReflectiveEventDispatch::DONE, dispatch.getState());
    Source source;
    EXPECT_THROW(dispatch.fire(std::make_shared<CountEvent>(&source, 1), "counted"), platform::IllegalStateException);
    // The interruption counts as the close, so an explicit one is refused just like a second
    // close().
    EXPECT_THROW(dispatch.close(), platform::IllegalStateException);
}

// An interruption ends the dispatcher in whatever the thread is doing: idle
// (it sleeps until woken), lingering for progress (a linger of an hour), or
// delivering (the listener interrupts its own thread; what it delivers
// meanwhile still arrives).
TEST(ReflectiveEventDispatchThreadTest, InterruptionEndsTheDispatcherIdleLingeringOrDelivering) {
    enum class When { Idle, Lingering, Delivering };
    struct Case {
        const char* name;
        When when;
    };
    const Case cases[] = {{"idle", When::Idle}, {"lingering", When::Lingering}, {"delivering", When::Delivering}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReflectiveEventDispatch dispatch;
        // Far longer than the ten seconds allowed for the join below, so a lingering thread that
        // ends in time was ended by the interruption.
        dispatch.setProgressDelay(3'600'000);
        Source source;
        struct SelfInterrupter : Recorder {
            std::atomic<bool> interrupt{false};
            // The interruption comes before the recording, so the log shows that the current
            // delivery is completed and not abandoned.
            void counted(const CountEvent& e) override {
                if (interrupt.load()) platform::Thread::currentThread()->interrupt();
                Recorder::counted(e);
            }
        };
        auto recorder = std::make_shared<SelfInterrupter>();
        dispatch.addListener(&source, recorder, CountListener::EVENTS);
        switch (c.when) {
            // A plain event does not start a linger, so after its delivery the thread has nothing
            // left to do but sleep.
            case When::Idle:
                dispatch.fire(std::make_shared<CountEvent>(&source, 1), "counted");
                ASSERT_TRUE(waitUntil([&] { return recorder->seen().size() == 1; }));
                dispatch.getThread()->interrupt();
                break;
            case When::Lingering:
                dispatch.fireProgress(std::make_shared<CountEvent>(&source, 1), "counted");
                // The interruption has to hit the linger itself, so the test waits until the
                // dispatcher reports it.
                ASSERT_TRUE(waitUntil([&] { return dispatch.isLingering(); }));
                dispatch.getThread()->interrupt();
                break;
            case When::Delivering:
                // Set before the fire, so the listener is certain to see it when the event
                // arrives.
                recorder->interrupt = true;
                dispatch.fire(std::make_shared<CountEvent>(&source, 1), "counted");
                break;
        }
        // The same end is required in all three cases: the thread finishes, the state is DONE, the
        // one event was delivered and further fires are refused.
        ASSERT_TRUE(dispatch.getThread()->join(10000));
        EXPECT_EQ(ReflectiveEventDispatch::DONE, dispatch.getState());
        EXPECT_EQ(std::vector<std::string>{"counted:1"}, recorder->seen());
        EXPECT_THROW(dispatch.fire(std::make_shared<CountEvent>(&source, 2), "counted"),
                     platform::IllegalStateException);
    }
}

TEST(ReflectiveEventDispatchThreadTest, DispatcherDestroyedByItsOwnListener) {
    struct Dropper : Recorder {
        std::shared_ptr<ReflectiveEventDispatch> held;
        std::atomic<bool> done{false};
        void counted(const CountEvent& e) override {
            // At the second event the pointer is already empty and this does nothing.
            held.reset();  // the last owner: destroyed on its own thread
            Recorder::counted(e);
            done = true;
        }
    };
    auto dispatch = std::make_shared<ReflectiveEventDispatch>();
    // Kept separately because the dispatcher is gone by the time its thread has to be joined.
    auto thread = dispatch->getThread();
    auto dropper = std::make_shared<Dropper>();
    dropper->held = dispatch;
    Source source;
    dispatch->addListener(&source, dropper, "counted");
    dispatch->fire(std::make_shared<CountEvent>(&source, 1), "counted");
    // Fired while the test still holds its own pointer, so the dispatcher exists for both calls
    // even if the listener has already released its share.
    dispatch->fire(std::make_shared<CountEvent>(&source, 2), "counted");
    dispatch.reset();
    EXPECT_TRUE(thread->join(10000));
    // What was queued before the end is still delivered.
    EXPECT_EQ((std::vector<std::string>{"counted:1", "counted:2"}), dropper->seen());
}

// Makes setState() callable from the test, which otherwise could reach states just through fire()
// and close().
class StateProbe : public ReflectiveEventDispatch {
public:
    using ReflectiveEventDispatch::setState;
};

TEST(ReflectiveEventDispatchStateTest, StateOnlyMovesForward) {
    StateProbe dispatch;
    dispatch.setState(ReflectiveEventDispatch::RUNNING);
    // Setting the current state again is accepted, although the message below speaks of strictly
    // increasing changes; a step backwards is refused.
    dispatch.setState(ReflectiveEventDispatch::RUNNING);
    try {
        dispatch.setState(ReflectiveEventDispatch::VIRGIN);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("State changes must be strictly increasing.", e.what());
    }
    try {
        // A number that is no state is refused with a different exception type from a step in the
        // wrong direction.
        dispatch.setState(7);
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ("Illegal state: 7", e.what());
    }
    // The refused changes left the dispatcher in RUNNING, so it can still be closed normally.
    dispatch.close();
}

TEST(ReflectiveEventDispatchStateTest, PriorityMustBeBetweenOneAndTen) {
    ReflectiveEventDispatch dispatch;
    dispatch.setPriority(4);
    EXPECT_EQ(4, dispatch.getPriority());
    // 0 and 11 lie just outside the accepted range on either side.
    for (int bad : {0, 11, -1}) EXPECT_THROW(dispatch.setPriority(bad), platform::IllegalArgumentException);
}

// The operation resolved for one (listener kind, event type) is never the one
// of another: a name bound to two event types, heard by two kinds of
// listener, with the events alternating so that no look-up repeats the last.
TEST(ListenerMethodsTest, OperationsResolvePerListenerKindAndEventType) {
    // Binds one name to two operations that differ in their event type, so the name alone does not
    // decide which is called.
    class Seen : public virtual util::EventListener {
    public:
        virtual void seenCount(const CountEvent& e) = 0;
        virtual void seenOther(const OtherEvent& e) = 0;
        static const util::ListenerMethods<Seen>& listenerMethods() {
            static const auto table = util::ListenerMethods<Seen>()
                                          .add("seen", &Seen::seenCount)
                                          .add("seen", &Seen::seenOther);
            return table;
        }
    };
    // Puts its tag before each entry, so that the log shows which kind of listener was reached and
    // through which operation.
    class Kind : public Seen {
    public:
        explicit Kind(std::string tag) : tag_(std::move(tag)) {}
        void seenCount(const CountEvent& e) override { record(tag_ + ".count:" + std::to_string(e.n)); }
        void seenOther(const OtherEvent&) override { record(tag_ + ".other"); }
        void record(const std::string& s) {
            std::lock_guard l(m_);
            seen_.push_back(s);
        }
        std::vector<std::string> seen() {
            std::lock_guard l(m_);
            return seen_;
        }

    private:
        std::string tag_;
        std::mutex m_;
        std::vector<std::string> seen_;
    };
    // Tables of their own: two kinds, two types, four resolutions.
    class KindA : public Kind {
    public:
        KindA() : Kind("a") {}
        // Hides the function inherited from Seen, so that KindA is looked up in a table of its
        // own, filled with the entries of the interface.
        static const util::ListenerMethods<KindA>& listenerMethods() {
            static const auto table = util::ListenerMethods<KindA>().addAll(Seen::listenerMethods());
            return table;
        }
    };
    class KindB : public Kind {
    public:
        KindB() : Kind("b") {}
        static const util::ListenerMethods<KindB>& listenerMethods() {
            static const auto table = util::ListenerMethods<KindB>().addAll(Seen::listenerMethods());
            return table;
        }
    };
    ReflectiveEventDispatch dispatch;
    Source source;
    auto a = std::make_shared<KindA>();
    auto b = std::make_shared<KindB>();
    dispatch.addListener(&source, a, "seen");
    dispatch.addListener(&source, b, "seen");
    // Contains changes of type as well as repeats, and each event goes to both kinds of listener.
    // An operation remembered for the wrong pair would give a wrong entry in one of the logs.
    const bool counts[] = {true, false, true, true, false, false, true};
    std::vector<std::string> expectA, expectB;
    int n = 0;
    for (const bool count : counts) {
        if (count) {
            // The number rises with CountEvents alone, so the four of them are numbered 1 to 4
            // whatever lies between them.
            dispatch.fire(std::make_shared<CountEvent>(&source, ++n), "seen");
            expectA.push_back("a.count:" + std::to_string(n));
            expectB.push_back("b.count:" + std::to_string(n));
        } else {
            dispatch.fire(std::make_shared<OtherEvent>(&source), "seen");
            expectA.push_back("a.other");
            expectB.push_back("b.other");
        }
    }
    dispatch.close();
    EXPECT_EQ(expectA, a->seen());
    EXPECT_EQ(expectB, b->seen());
}

TEST(ListenerMethodsTest, MergedTableOfAClassWithTwoInterfaces) {
    class Other : public virtual util::EventListener {
    public:
        virtual void other(const OtherEvent& e) = 0;
        static const util::ListenerMethods<Other>& listenerMethods() {
            static const auto table = util::ListenerMethods<Other>().add("other", &Other::other);
            return table;
        }
    };
    // Both bases bring a listenerMethods() of their own, so the name would be ambiguous here
    // without this class's version, which joins the two tables.
    class Both : public Recorder, public Other {
    public:
        void other(const OtherEvent&) override { record("other"); }
        static const util::ListenerMethods<Both>& listenerMethods() {
            static const auto table = util::ListenerMethods<Both>()
                                          .addAll(CountListener::listenerMethods())
                                          .addAll(Other::listenerMethods());
            return table;
        }
    };
    ReflectiveEventDispatch dispatch;
    Source source;
    auto both = std::make_shared<Both>();
    // One call registers names from both interfaces. Each event then has to find its operation in
    // the merged table and reach the same object.
    dispatch.addListener(&source, both, std::vector<std::string>{"counted", "other"});
    dispatch.fire(std::make_shared<CountEvent>(&source, 1), "counted");
    dispatch.fire(std::make_shared<OtherEvent>(&source), "other");
    dispatch.close();
    EXPECT_EQ((std::vector<std::string>{"counted:1", "other"}), both->seen());
}

}  // namespace
