// The download's event queue: typed registration per source, every fire
// operation reaching the listener operation of its name on the dispatch
// thread in firing order, the failures of registration, fire and close, and
// the range bookkeeping firing its events through it.

#include "kelvra/KelvraDispatch.h"

#include "EventTestSupport.h"
#include "kelvra/DispatchEventSink.h"
#include "kelvra/DownloadManager.h"
#include "platform/Exception.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelvra::event;
using eventtest::AnySource;
using eventtest::Recorder;
using kelvra::DownloadManager;
using kelvra::KelvraDispatch;
using util::Range;
using util::RangeSet;

// The events only carry this URL; no test here opens a connection to it, so nothing has to listen
// on that port.
const platform::URL url("http://127.0.0.1:8001/f");

// Holds the dispatch thread until opened (bounded, so a broken test ends).
class Gate {
public:
    // The flag is set while the mutex is held, so a waiter cannot find it false and then miss the
    // notification before it goes to sleep. A gate that has been opened stays open.
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns true at once if open() came first, because the predicate is tested before waiting.
    // After ten seconds without an open() it returns false.
    bool wait() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls once a millisecond for exactly this state, so a state that is passed quickly can be
// missed. The callers that wait for SHUTTING_DOWN therefore keep the dispatch thread occupied
// meanwhile, which stops close() from going on to DONE.
bool waitForState(const KelvraDispatch& dispatch, int32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dispatch.getState() != state) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Turns an expected failure into its message for comparison. An exception of another type than E
// passes through and fails the test, and an action that does not throw gives "<no failure>", which
// matches none of the expected messages.
template <class E, class F>
std::string failureOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.getMessage();
    }
    return "<no failure>";
}

class KelvraDispatchTest : public ::testing::Test {
protected:
    KelvraDispatchTest() {
        // The lambda takes a plain pointer: the dispatch will hold the recorder through its
        // registrations, and a shared pointer back would tie the two into a cycle.
        recorder->onExpectedThread = [d = dispatch.get()] { return d->isDispatchThread(); };
    }
    ~KelvraDispatchTest() override {
        // A second close() throws "Already closed", and a throw out of a destructor ends the
        // process, so a test that closed the dispatch itself is left alone. Closing here, before
        // the members are destroyed, lets queued events still find the recorder and the source.
        if (dispatch->getState() < KelvraDispatch::SHUTTING_DOWN) dispatch->close();
    }

    // Registers the one recorder under all seven listener kinds, so that a single list shows the
    // order across kinds. Only events whose source is s are heard.
    void listenToEverything(const AnySource& s) {
        dispatch->addDownloadListener(s, recorder);
        dispatch->addConnectListener(s, recorder);
        dispatch->addSnarfListener(s, recorder);
        dispatch->addScheduleListener(s, recorder);
        dispatch->addVerificationListener(s, recorder);
        dispatch->addMetadataDiscoveryListener(s, recorder);
        dispatch->addPropertyChangeListener(s, recorder);
    }

    std::shared_ptr<KelvraDispatch> dispatch = std::make_shared<KelvraDispatch>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<AnySource> source = std::make_shared<AnySource>("S");
};

TEST_F(KelvraDispatchTest, EveryFireReachesItsOperationInFiringOrderOnTheDispatchThread) {
    listenToEverything(*source);
    auto de = std::make_shared<DownloadEvent>(source, url, nullptr);
    auto ce = std::make_shared<ConnectEvent>(source, url);
    auto se = std::make_shared<SnarfEvent>(source, url, nullptr);
    auto sch = std::make_shared<ScheduleEvent>(source, RangeSet());
    auto ve = std::make_shared<VerificationEvent>(source);
    auto me = std::make_shared<MetadataDiscoveryEvent>(source, 5);
    auto pe = std::make_shared<PropertyChangeEvent>(source, "state", 0, 1);
    // Fired in an order unlike the listener kinds', so that order is the firing order.
    const std::vector<std::pair<std::string, std::function<void()>>> fires = {
        {"goalMet", [&] { dispatch->fireGoalMet(sch); }},
        {"bytesReceived", [&] { dispatch->fireBytesReceived(de); }},
        {"connectStalled", [&] { dispatch->fireConnectStalled(ce); }},
        {"verificationMetadataMatchesAuthority", [&] { dispatch->fireVerificationMetadataMatchesAuthority(me); }},
        {"downloadCompleted", [&] { dispatch->fireDownloadCompleted(de); }},
        {"bytesSnarfed", [&] { dispatch->fireBytesSnarfed(se); }},
        {"downloadFailed", [&] { dispatch->fireDownloadFailed(de); }},
        {"connected", [&] { dispatch->fireConnected(ce); }},
        {"snarfCompleted", [&] { dispatch->fireSnarfCompleted(se); }},
        {"downloadCanceled", [&] { dispatch->fireDownloadCanceled(de); }},
        {"bytesVerified", [&] { dispatch->fireBytesVerified(ve); }},
        {"snarfFailed", [&] { dispatch->fireSnarfFailed(se); }},
        {"downloadStalled", [&] { dispatch->fireDownloadStalled(de); }},
        {"connectFailed", [&] { dispatch->fireConnectFailed(ce); }},
        {"snarfCanceled", [&] { dispatch->fireSnarfCanceled(se); }},
        {"flowScheduled", [&] { dispatch->fireFlowScheduled(sch); }},
        {"bytesCorrupted", [&] { dispatch->fireBytesCorrupted(ve); }},
        {"connectCanceled", [&] { dispatch->fireConnectCanceled(ce); }},
        {"snarfStalled", [&] { dispatch->fireSnarfStalled(se); }},
        {"goalChanged", [&] { dispatch->fireGoalChanged(sch); }},
        {"verificationCompleted", [&] { dispatch->fireVerificationCompleted(ve); }},
        {"fileSizeDiscovered", [&] { dispatch->fireFileSizeDiscovered(me); }},
        {"verificationFailed", [&] { dispatch->fireVerificationFailed(ve); }},
        {"propertyChange", [&] { dispatch->firePropertyChange(pe); }},
        {"verificationCanceled", [&] { dispatch->fireVerificationCanceled(ve); }},
        {"verificationStalled", [&] { dispatch->fireVerificationStalled(ve); }},
    };
    // The expected names are collected in the same loop that fires, so the order compared is the
    // firing order by construction.
    std::vector<std::string> expected;
    for (const auto& [name, fire] : fires) {
        fire();
        expected.push_back(name);
    }
    // A fire only queues its event, so the list may be compared only once all 26 operations have
    // been recorded.
    ASSERT_TRUE(recorder->waitFor(expected.size()));
    EXPECT_EQ(recorder->operations(), expected);
    EXPECT_TRUE(recorder->allOnExpectedThread());
}

TEST_F(KelvraDispatchTest, EventsOfEachThreadArriveInTheirOrderAndTasksQueueBehindEvents) {
    listenToEverything(*source);
    // Must stay below 1000: the sizes 0-199 and 1000-1199 then tell which thread fired an event.
    constexpr int perThread = 200;
    auto fireMany = [&](int64_t base) {
        for (int64_t i = 0; i < perThread; ++i)
            dispatch->fireFileSizeDiscovered(std::make_shared<MetadataDiscoveryEvent>(source, base + i));
    };
    // Needs no lock: the hook appends on the dispatch thread, the task below copies on that same
    // thread, and the test thread reads just the copy after invokeAndWait() has returned.
    std::vector<int64_t> sizes;
    recorder->hook = [&](const std::string&, const util::EventObject& e) {
        // The cast holds because this test fires nothing but fileSizeDiscovered, although the
        // recorder is registered for the other kinds too.
        sizes.push_back(static_cast<const MetadataDiscoveryEvent&>(e).getFileSize());
    };
    std::thread a(fireMany, 0);
    std::thread b(fireMany, 1000);
    // Both producers must have finished before the task is queued; otherwise it could run ahead of
    // some of the 400 events.
    a.join();
    b.join();
    std::vector<int64_t> seenAtTask;
    dispatch->invokeAndWait([&] { seenAtTask = sizes; });
    ASSERT_EQ(seenAtTask.size(), 2u * perThread);
    // The two threads may interleave in any way, but each one's numbers must rise without a gap:
    // 0, 1000, 1, 2, 1001 would pass, while 0, 2, 1 would fail at the 2.
    int64_t nextA = 0;
    int64_t nextB = 1000;
    for (int64_t size : seenAtTask) {
        if (size < 1000)
            EXPECT_EQ(size, nextA++);
        else
            EXPECT_EQ(size, nextB++);
    }
}

TEST_F(KelvraDispatchTest, ListenersHearOnlyTheSourceTheyRegisteredFor) {
    auto other = std::make_shared<AnySource>("B");
    dispatch->addDownloadListener(*source, recorder);
    // A source that is several kinds of source is one key, whatever marker it
    // registers as: the snarf event carries it as its DownloadSource.
    dispatch->addSnarfListener(static_cast<const SnarfSource&>(*source), recorder);
    // The ranges 0, 1 and 2 mark the events in the recorder's text. Range 0 has the unregistered
    // source B, range 1 goes to the download registration and range 2 to the snarf registration,
    // so only the last two may show up.
    dispatch->fireBytesReceived(std::make_shared<DownloadEvent>(other, url, nullptr, Range(0, 0), std::nullopt));
    dispatch->fireDownloadFailed(std::make_shared<DownloadEvent>(source, url, nullptr, Range(1, 1), std::nullopt));
    dispatch->fireBytesSnarfed(std::make_shared<SnarfEvent>(source, url, nullptr, Range(2, 2), std::nullopt));
    dispatch->fireConnected(std::make_shared<ConnectEvent>(source, url));  // no connect listener
    // An empty task queues behind the events, so its return means they have been dealt with.
    // Without it, the absence of an event could merely mean that it had not been delivered yet.
    dispatch->invokeAndWait([] {});
    EXPECT_EQ(recorder->seen(),
              (std::vector<std::string>{
                  "downloadFailed DownloadEvent[source=S,headers=null,range=1,contentRange=null,error=null]",
                  "bytesSnarfed SnarfEvent[super=DownloadEvent[source=S,headers=null,range=2,contentRange=null,"
                  "error=null],fatal=false]"}));
}

TEST_F(KelvraDispatchTest, RegistrationFailuresAndRemoval) {
    EXPECT_EQ(
        failureOf<platform::IllegalArgumentException>([&] { dispatch->removeDownloadListener(*source, recorder); }),
        "Listener not registered.");
    dispatch->addDownloadListener(*source, recorder);
    // The same listener for the same source and kind is an error and not a second registration
    // that would deliver each event twice.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dispatch->addDownloadListener(*source, recorder); }),
              "Listener already added");
    // Registered for downloads only, not for connects of the same source.
    EXPECT_EQ(
        failureOf<platform::IllegalArgumentException>([&] { dispatch->removeConnectListener(*source, recorder); }),
        "Listener not registered.");
    EXPECT_THROW(dispatch->addScheduleListener(*source, nullptr), platform::NullPointerException);

    // The two registrations go by different ways, the download one by name and the connect one
    // through removeAllListeners(), so the two fires below check both.
    dispatch->removeDownloadListener(*source, recorder);
    dispatch->addConnectListener(*source, recorder);
    dispatch->removeAllListeners(*source);
    dispatch->fireBytesReceived(std::make_shared<DownloadEvent>(source, url, nullptr));
    dispatch->fireConnected(std::make_shared<ConnectEvent>(source, url));
    dispatch->invokeAndWait([] {});
    EXPECT_TRUE(recorder->seen().empty());
}

// A listener of a few download operations: only those reach it, producers
// can ask whether anybody hears an operation, and it is removed by the same
// names.
TEST_F(KelvraDispatchTest, AListenerOfSomeOperationsOnlyAndWhetherAnybodyListens) {
    const std::vector<std::string> ends{"downloadCompleted", "downloadFailed"};
    EXPECT_FALSE(dispatch->hasListeners(*source, "downloadCompleted"));
    dispatch->addDownloadListener(*source, recorder, ends);
    EXPECT_TRUE(dispatch->hasListeners(*source, "downloadCompleted"));
    EXPECT_TRUE(dispatch->hasListeners(*source, "downloadFailed"));
    // bytesReceived belongs to the registered kind but was not among the names, and connected
    // belongs to a kind with no registration at all; neither counts as heard.
    EXPECT_FALSE(dispatch->hasListeners(*source, "bytesReceived"));
    EXPECT_FALSE(dispatch->hasListeners(*source, "connected"));
    // One shared name is enough for a duplicate: the recorder already has downloadCompleted and
    // downloadFailed, so adding downloadFailed alone is refused.
    EXPECT_EQ(failureOf<platform::IllegalStateException>(
                  [&] { dispatch->addDownloadListener(*source, recorder, {"downloadFailed"}); }),
              "Listener already added");
    dispatch->fireBytesReceived(std::make_shared<DownloadEvent>(source, url, nullptr, Range(0, 0), std::nullopt));
    dispatch->fireDownloadCompleted(std::make_shared<DownloadEvent>(source, url, nullptr));
    dispatch->invokeAndWait([] {});
    ASSERT_EQ(recorder->seen().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the event's own text out of the comparison.
    EXPECT_EQ(recorder->seen()[0].rfind("downloadCompleted ", 0), 0u);
    // Not an operation of the kind.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { dispatch->addDownloadListener(*source, recorder, {"connected"}); }),
              "Not an operation of DownloadListener: connected");
    // Removal takes the same names; the whole kind would miss the others.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { dispatch->removeDownloadListener(*source, recorder, {"bytesReceived"}); }),
              "Listener not registered.");
    // The refused calls above have not disturbed the first registration, so the original two names
    // can still be removed together.
    dispatch->removeDownloadListener(*source, recorder, ends);
    EXPECT_FALSE(dispatch->hasListeners(*source, "downloadCompleted"));
}

TEST_F(KelvraDispatchTest, CloseDeliversWhatIsQueuedThenRefusesEvents) {
    dispatch->addDownloadListener(*source, recorder);
    Gate gate;
    // Occupies the dispatch thread so that all 20 events are still waiting in the queue when
    // close() begins.
    dispatch->invokeLater([&] { gate.wait(); });
    for (int i = 0; i < 20; ++i)
        dispatch->fireBytesReceived(std::make_shared<DownloadEvent>(source, url, nullptr, Range(i, i), std::nullopt));
    // close() blocks the test thread until the queue has been worked off, so another thread has to
    // open the gate. It waits for SHUTTING_DOWN first, which proves that the events were delivered
    // during the close and not before it.
    std::thread opener([&] {
        waitForState(*dispatch, KelvraDispatch::SHUTTING_DOWN);
        gate.open();
    });
    dispatch->close();
    opener.join();
    EXPECT_EQ(recorder->seen().size(), 20u);
    EXPECT_EQ(dispatch->getState(), KelvraDispatch::DONE);

    // After DONE a fire throws in the caller, and the message names the event and the operation,
    // so a lost event can be traced to its producer.
    auto late = std::make_shared<DownloadEvent>(source, url, nullptr, Range(0, 9), std::nullopt);
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dispatch->fireBytesReceived(late); }),
              "Dispatch already shut down, events may not be fired. event=DownloadEvent[source=S,headers=null,"
              "range=0-9,contentRange=null,error=null],method=bytesReceived");
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dispatch->close(); }), "Already closed");
}

// A listener that holds the dispatch it is registered on would keep both
// alive for ever: once closed, the dispatch lets its registrations go.
TEST_F(KelvraDispatchTest, CloseLetsTheRegistrationsGo) {
    struct Holding : Recorder {
        std::shared_ptr<KelvraDispatch> held;
    };
    auto holding = std::make_shared<Holding>();
    // Completes the cycle: the dispatch holds the registration, that holds the listener, and the
    // listener holds the dispatch.
    holding->held = dispatch;
    dispatch->addDownloadListener(*source, holding);
    // A second kind, so that every registration has to be dropped and not just the download one;
    // either would keep the listener alive.
    dispatch->addPropertyChangeListener(*source, holding);
    dispatch->fireBytesReceived(std::make_shared<DownloadEvent>(source, url, nullptr, Range(0, 9), std::nullopt));
    std::weak_ptr<Holding> weak = holding;
    // From here only the registrations own the listener, which is what the check that follows
    // relies on.
    holding.reset();
    EXPECT_FALSE(weak.expired());
    dispatch->close();
    // The fixture still holds the dispatch, so the listener can have gone only because close()
    // released it, not because the dispatch was destroyed.
    ASSERT_TRUE(weak.expired());
}

TEST_F(KelvraDispatchTest, AFireWhileClosingAndACloseOnTheDispatchThreadFail) {
    dispatch->addScheduleListener(*source, recorder);
    // Both strings are written on the dispatch thread and read only after close() has returned on
    // the test thread, when the hook can no longer be running.
    std::string fireWhileClosing;
    std::string closeOnDispatch;
    Gate triedClose;
    recorder->hook = [&](const std::string& operation, const util::EventObject&) {
        if (operation != "flowScheduled") return;
        // The refused close leaves the dispatch running, so the close() on the test thread further
        // down is still the first to succeed.
        closeOnDispatch = failureOf<platform::IllegalStateException>([&] { dispatch->close(); });
        triedClose.open();
        // Held here until close() has begun on the test thread.
        if (!waitForState(*dispatch, KelvraDispatch::SHUTTING_DOWN)) return;
        fireWhileClosing = failureOf<platform::IllegalStateException>(
            [&] { dispatch->fireGoalMet(std::make_shared<ScheduleEvent>(source, RangeSet::parse("0-9"))); });
    };
    dispatch->fireFlowScheduled(std::make_shared<ScheduleEvent>(source, RangeSet::parse("5")));
    // The hook must have tried its own close while the dispatch was still open. Only then may the
    // test thread close, which in turn releases the hook to try its fire.
    ASSERT_TRUE(triedClose.wait());
    dispatch->close();
    EXPECT_EQ(closeOnDispatch, "close() cannot be called from the event dispatch thread.");
    EXPECT_EQ(fireWhileClosing,
              "Events can not be fired after close() is called. event=ScheduleEvent[source=S,rs=0-9],method=goalMet");
    // The refused goalMet was not queued either: the listener heard just the event that started it
    // all.
    EXPECT_EQ(recorder->operations(), std::vector<std::string>{"flowScheduled"});
}

TEST_F(KelvraDispatchTest, PriorityIsKept) {
    // The priority of a dispatch on which none has been set.
    EXPECT_EQ(dispatch->getPriority(), 5);
    dispatch->setPriority(4);
    EXPECT_EQ(dispatch->getPriority(), 4);
}

// ---- the range bookkeeping on a dispatch ----

TEST_F(KelvraDispatchTest, TheRangeBookkeepingFiresItsEventsWithCopiesOfItsSets) {
    std::shared_ptr<DownloadManager> manager = DownloadManager::create(dispatch);
    // The schedule listener registers through the manager's event source and the metadata listener
    // through the manager itself. Events of both kinds must arrive, and the hook checks that they
    // name the manager as their source.
    dispatch->addScheduleListener(manager->getEventSource(), recorder);
    dispatch->addMetadataDiscoveryListener(*manager, recorder);
    // "<operation> <set or size> <whether the source is the manager>"
    std::vector<std::string> heard;
    recorder->hook = [&](const std::string& operation, const util::EventObject& e) {
        if (auto* se = dynamic_cast<const ScheduleEvent*>(&e))
            heard.push_back(operation + " " + se->getRangeSet().toString() + (se->getSource() == manager ? "" : " ?"));
        if (auto* me = dynamic_cast<const MetadataDiscoveryEvent*>(&e))
            heard.push_back(operation + " " + std::to_string(me->getFileSize()) +
                            (me->getSource() == manager ? "" : " ?"));
    };

    // Delivery waits while the manager goes on changing its sets in place.
    Gate gate;
    // Nothing is delivered until the last change is made. An event that referred to the live goal
    // would then say 0-499 instead of the 0-999 it was fired with.
    dispatch->invokeLater([&] { gate.wait(); });
    manager->setGoal(RangeSet::parse("0-999"));
    manager->schedule(RangeSet::parse("0-)"));
    // The file size clips the goal from 0-999 to 0-499, which fires fileSizeDiscovered, a second
    // goalChanged and the open flow 0-) once more. pending() fires nothing here, and receiving
    // 0-499 covers the clipped goal, hence goalMet at the end.
    manager->setFileSize(500);
    manager->pending(RangeSet::parse("0-499"));
    manager->received(RangeSet::parse("0-499"));
    gate.open();
    dispatch->invokeAndWait([] {});

    // The goal was clipped in place after its first event was made; flows are
    // announced as they were scheduled.
    EXPECT_EQ(heard, (std::vector<std::string>{"goalChanged 0-999", "flowScheduled 0-)", "fileSizeDiscovered 500",
                                               "goalChanged 0-499", "flowScheduled 0-)", "goalMet 0-499"}));
    EXPECT_TRUE(recorder->allOnExpectedThread());
}

TEST_F(KelvraDispatchTest, AManagerNotOwnedBySharedPtrCannotFire) {
    // An event holds its source by shared pointer, which an object on the stack cannot supply. The
    // first change that would fire therefore throws in the caller instead of queueing an event
    // without a valid source.
    DownloadManager manager(std::make_shared<kelvra::DispatchEventSink>(dispatch));
    EXPECT_THROW(manager.setGoal(RangeSet::parse("0-9")), platform::IllegalStateException);
}

}  // namespace
