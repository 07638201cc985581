// Counting a download's open reader streams: the order and content of the
// access events, the ways a stream leaves the count (close, end of stream,
// being dropped), tasks and waits for the last close, and what callers see
// when the dispatcher refuses work.

#include "io/InputStreamTracker.h"

#include "StreamTestSupport.h"
#include "io/AccessEvent.h"
#include "io/AccessListener.h"
#include "io/AccessSource.h"
#include "io/AutoCloseInputStream.h"
#include "io/BetterFilterInputStream.h"
#include "io/TrackedInputStream.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "util/InvokeEvent.h"
#include "util/InvokingDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using io::AccessEvent;
using io::InputStreamTracker;
using io::TrackedInputStream;
using streamtest::TrackingStream;

// Generous bound on every wait for another thread; no speed goal.
constexpr int64_t LIMIT_MS = 10000;

// A one-way latch: once opened it stays open, and later waits pass straight through.
class Gate {
public:
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(m_);
        // The condition covers both an open() that came before the wait and spurious wake-ups.
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Record {
    std::string name;
    const io::AccessSource* source;
    // Kept as a bare address for identity checks; the tests do not read through it.
    const void* accessor;
};

class Recorder : public io::AccessListener {
public:
    void accessorOpened(const AccessEvent& e) override { record("accessorOpened", e); }
    void accessorClosed(const AccessEvent& e) override {
        // Waits before record() takes the mutex, so the test thread can still call records() while
        // a delivery is held back.
        if (closedGate) closedGate->wait();
        record("accessorClosed", e);
    }

    std::vector<Record> records() const {
        // Events arrive on the dispatch thread while tests read on others, so a copy is returned
        // under the lock.
        std::lock_guard l(m_);
        return records_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Record& r : records()) out.push_back(r.name);
        return out;
    }

    // When set, accessorClosed waits for it before recording.
    std::shared_ptr<Gate> closedGate;

private:
    void record(const std::string& name, const AccessEvent& e) {
        std::lock_guard l(m_);
        // Takes the values out of the event during delivery, so the event itself need not be kept.
        records_.push_back(Record{name, e.getSource(), e.getAccessor()});
    }
    mutable std::mutex m_;
    std::vector<Record> records_;
};

class NamedSource : public io::AccessSource {
public:
    std::string toString() const override { return "the client"; }
};

// The TrackedInputStream inside the wrapper that track() hands out.
std::shared_ptr<TrackedInputStream> trackedOf(const std::shared_ptr<platform::InputStream>& handedOut) {
    // Depends on track() returning an AutoCloseInputStream around the counted stream. Anything
    // else is reported as a test failure and gives null instead of a crash here.
    auto* wrapper = dynamic_cast<io::AutoCloseInputStream*>(handedOut.get());
    EXPECT_NE(nullptr, wrapper);
    return wrapper ? std::dynamic_pointer_cast<TrackedInputStream>(wrapper->getIn()) : nullptr;
}

const void* accessorOf(const std::shared_ptr<platform::InputStream>& handedOut) {
    return trackedOf(handedOut).get();
}

// Runs body on its own thread; finish() waits (bounded) for it to return,
// error() is what it threw.
class Runner {
public:
    explicit Runner(std::function<void()> body) : state_(std::make_shared<State>()) {
        // The thread shares ownership of the state and does not capture this, so the state stays
        // valid if the destructor gives up waiting and the Runner goes away first.
        thread_ = platform::Thread::create([state = state_, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // An exception is kept for the test to rethrow on its own thread, where its type
                // can be checked.
                state->error = std::current_exception();
            }
            // Set after the error is stored, so whoever sees done as true also sees the final
            // error.
            state->done = true;
        });
        thread_->start();
    }
    ~Runner() {
        // A broken build must not hang the suite: a thread still blocked
        // after the limit is left behind.
        thread_->join(LIMIT_MS);
    }
    // False means the body was still running when the limit ran out, in which case error() must
    // not be read yet.
    bool finish() { return thread_->join(LIMIT_MS); }
    bool isDone() const { return state_->done.load(); }
    // Valid once finish() returned true.
    std::exception_ptr error() const { return state_->error; }
    const std::shared_ptr<platform::Thread>& thread() const { return thread_; }

private:
    struct State {
        std::atomic<bool> done{false};
        std::exception_ptr error;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::Thread> thread_;
};

class InputStreamTrackerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Some tests close the dispatcher themselves; it is closed here only if it is still
        // running.
        if (dispatch->getState() < util::InvokingDispatch::SHUTTING_DOWN) dispatch->close();
    }

    // Everything fired so far has been delivered once this returns.
    void drain() { dispatch->invokeAndWait([] {}); }

    std::shared_ptr<TrackingStream> inner(const char* text = "abcdef") {
        return std::make_shared<TrackingStream>(text);
    }

    // Must be declared before the tracker, whose initializer uses it.
    std::shared_ptr<util::InvokingDispatch> dispatch = std::make_shared<util::InvokingDispatch>();
    InputStreamTracker tracker{dispatch};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(InputStreamTrackerTest, TwoStreamsAreReportedInTheOrderTheCountChanged) {
    tracker.addAccessListener(recorder);
    auto a = tracker.track(inner());
    EXPECT_TRUE(tracker.hasOpenStreams());
    auto b = tracker.track(inner());
    a->close();
    EXPECT_TRUE(tracker.hasOpenStreams());
    b->close();
    EXPECT_FALSE(tracker.hasOpenStreams());
    drain();

    auto records = recorder->records();
    ASSERT_EQ(4u, records.size());
    // Pairs each event with its stream, so a swap of the two streams would be caught as well as a
    // swap of the event kinds. The expected order is open, open, close, close.
    const std::vector<std::pair<std::string, const void*>> expected{{"accessorOpened", accessorOf(a)},
                                                                    {"accessorOpened", accessorOf(b)},
                                                                    {"accessorClosed", accessorOf(a)},
                                                                    {"accessorClosed", accessorOf(b)}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, records[i].name) << i;
        EXPECT_EQ(expected[i].second, records[i].accessor) << i;
        // Without an explicit source, the tracker names itself as the source of its events.
        EXPECT_EQ(static_cast<const io::AccessSource*>(&tracker), records[i].source) << i;
    }
}

TEST_F(InputStreamTrackerTest, EventsNameTheGivenSourceAndListenersRegisterUnderIt) {
    NamedSource client;
    InputStreamTracker named(dispatch, &client);
    EXPECT_EQ(&client, named.getEventSource());
    named.addAccessListener(recorder);
    // A listener of the other tracker's source hears nothing of this one.
    auto other = std::make_shared<Recorder>();
    // Both trackers share one dispatcher, so what keeps the listeners apart is the source they are
    // registered under.
    tracker.addAccessListener(other);

    named.track(inner())->close();
    drain();
    auto records = recorder->records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(&client, records[0].source);
    EXPECT_TRUE(other->records().empty());
}

TEST_F(InputStreamTrackerTest, ReadingToTheEndClosesOnceAndLaterClosesDoNothing) {
    tracker.addAccessListener(recorder);
    auto source = inner("abc");
    auto s = tracker.track(source);
    // No close is called here: reading the end makes the outer wrapper close the counted stream,
    // which takes it out of the count.
    EXPECT_EQ("abc", streamtest::readAll(*s));
    EXPECT_FALSE(tracker.hasOpenStreams());
    EXPECT_EQ(1, source->closes);

    s->close();
    s->close();
    drain();
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), recorder->names());
    EXPECT_EQ(1, source->closes);
}

TEST_F(InputStreamTrackerTest, TheTrackedStreamItselfCountsItsFirstCloseOnly) {
    tracker.addAccessListener(recorder);
    auto s = tracker.track(inner());
    auto tracked = trackedOf(s);
    ASSERT_NE(nullptr, tracked);
    // Closes the counted stream directly, past the wrapper. With the wrapper's own close below
    // that makes three attempts, and only the first may lower the count and fire an event.
    tracked->close();
    tracked->close();
    EXPECT_TRUE(tracked->isClosed());
    s->close();
    drain();
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), recorder->names());
    EXPECT_FALSE(tracker.hasOpenStreams());
}

TEST_F(InputStreamTrackerTest, ADroppedStreamIsCountedClosed) {
    tracker.addAccessListener(recorder);
    auto source = inner();
    auto s = tracker.track(source);
    ASSERT_TRUE(tracker.hasOpenStreams());
    // This was the last reference to the wrapper, so destroying it has to close the inner stream
    // and report the close just as an explicit call would.
    s.reset();
    EXPECT_FALSE(tracker.hasOpenStreams());
    EXPECT_EQ(1, source->closes);
    drain();
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), recorder->names());
}

TEST_F(InputStreamTrackerTest, AFailingInnerCloseStillCountsTheStreamClosed) {
    tracker.addAccessListener(recorder);
    auto source = inner();
    source->failClose = true;
    auto s = tracker.track(source);
    // The caller gets the inner error, but the count must drop anyway. Otherwise one failing
    // stream would keep the tracker open for good and block those waiting on it.
    EXPECT_THROW(s->close(), platform::IOException);
    EXPECT_FALSE(tracker.hasOpenStreams());
    drain();
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), recorder->names());
}

TEST_F(InputStreamTrackerTest, StreamsOutlivingTheirTrackerCloseButFireNothing) {
    auto own = std::make_unique<InputStreamTracker>(dispatch);
    own->addAccessListener(recorder);
    auto source = inner();
    auto s = own->track(source);
    bool ran = false;
    // Registered while the stream is open, so the task is still pending when the tracker goes
    // away, and it must be dropped with it.
    own->invokeWhenClosed([&ran] { ran = true; });
    own.reset();

    // The stream has to cope with its tracker being gone: it still closes its source, but fires no
    // accessorClosed.
    s->close();
    drain();
    EXPECT_EQ(1, source->closes);
    EXPECT_EQ((std::vector<std::string>{"accessorOpened"}), recorder->names());
    EXPECT_FALSE(ran);
}

TEST_F(InputStreamTrackerTest, CloseTasksRunInOrderAfterTheLastAccessorClosed) {
    tracker.addAccessListener(recorder);
    std::mutex m;
    std::vector<std::string> order;
    // Tags each entry with the number of events delivered when the task ran. For example, first@4
    // means that two opens and two closes had already arrived.
    auto note = [&](const std::string& what) {
        std::lock_guard l(m);
        order.push_back(what + "@" + std::to_string(recorder->records().size()));
    };
    auto a = tracker.track(inner());
    auto b = tracker.track(inner());
    // The two registrations use both forms, a plain function and a ready-made event, and must run
    // in the order given.
    tracker.invokeWhenClosed([&] { note("first"); });
    tracker.invokeWhenClosed(std::make_shared<util::InvokeEvent>(dispatch.get(), [&] { note("second"); }));
    a->close();
    // One stream is still open, so a drained queue must show no task yet.
    drain();
    EXPECT_TRUE(order.empty());
    b->close();
    drain();
    // Both tasks ran after all four events were delivered.
    EXPECT_EQ((std::vector<std::string>{"first@4", "second@4"}), order);

    // With nothing open there is no close to wait for, so the task goes straight to the
    // dispatcher.
    tracker.invokeWhenClosed([&] { note("at once"); });
    drain();
    EXPECT_EQ("at once@4", order.back());
}

TEST_F(InputStreamTrackerTest, ATaskOfAnotherDispatcherIsRefusedWhenGiven) {
    util::InvokingDispatch other;
    auto foreign = std::make_shared<util::InvokeEvent>(&other, [] {});
    auto s = tracker.track(inner());
    try {
        // Refused at registration, while the caller at fault is still on the stack, and not later
        // in the thread that closes the last stream.
        tracker.invokeWhenClosed(foreign);
        FAIL() << "a foreign task was accepted";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ("InvokingDispatch should be the InvokeEvent's source", e.what());
    }
    // The reader's close is not burdened with it.
    EXPECT_NO_THROW(s->close());
    // The fixture's teardown covers its own dispatcher only, so this one is closed here.
    other.close();
}

TEST_F(InputStreamTrackerTest, WaitForClosedWithNothingOpenWaitsForWhatIsQueued) {
    tracker.addAccessListener(recorder);
    // Hold the dispatch thread so that the events below are still queued
    // when the wait starts.
    Gate held;
    // Occupies the dispatch thread until the gate opens, so both events of the next line stay in
    // the queue.
    dispatch->invokeLater([&held] { held.wait(); });
    tracker.track(inner())->close();

    // Written by the waiter thread and read only after finish() has joined it, so it needs no
    // lock.
    std::vector<std::string> seenOnReturn;
    Runner waiter([&] {
        tracker.waitForClosed();
        seenOnReturn = recorder->names();
    });
    held.open();
    ASSERT_TRUE(waiter.finish());
    EXPECT_EQ(nullptr, waiter.error());
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), seenOnReturn);
}

TEST_F(InputStreamTrackerTest, WaitForClosedReturnsOnlyAfterTheLastAccessorClosedWasDelivered) {
    // Set before the listener is registered, because the dispatch thread reads this pointer
    // without a lock.
    recorder->closedGate = std::make_shared<Gate>();
    tracker.addAccessListener(recorder);
    auto s = tracker.track(inner());

    std::vector<std::string> seenOnReturn;
    Runner waiter([&] {
        tracker.waitForClosed();
        seenOnReturn = recorder->names();
    });
    // A wait that did not wait for the close would end here.
    platform::Thread::sleep(50);
    EXPECT_FALSE(waiter.isDone());

    // Returns although the listener is blocked: the event is queued for the dispatch thread, not
    // delivered by the closing thread.
    s->close();
    // Counted closed, but accessorClosed is still being delivered.
    platform::Thread::sleep(50);
    EXPECT_FALSE(waiter.isDone());

    recorder->closedGate->open();
    ASSERT_TRUE(waiter.finish());
    EXPECT_EQ(nullptr, waiter.error());
    EXPECT_EQ((std::vector<std::string>{"accessorOpened", "accessorClosed"}), seenOnReturn);
}

TEST_F(InputStreamTrackerTest, AnInterruptedWaitFailsAndItsTaskLaterRunsWithoutEffect) {
    auto s = tracker.track(inner());
    Runner waiter([&] { tracker.waitForClosed(); });
    // The stream is still open, so the interrupt is what ends this wait.
    waiter.thread()->interrupt();
    ASSERT_TRUE(waiter.finish());
    ASSERT_NE(nullptr, waiter.error());
    EXPECT_THROW(std::rethrow_exception(waiter.error()), platform::InterruptedException);

    // The task left by the abandoned wait becomes due now. It must run without touching anything
    // that belonged to the waiter, whose call has already ended.
    s->close();
    drain();
    EXPECT_FALSE(tracker.hasOpenStreams());
}

TEST_F(InputStreamTrackerTest, WaitForClosedIsRefusedOnTheDispatchThread) {
    std::string message;
    // Waiting here would block the very thread that has to run the closing task, so the call must
    // throw at once. The message stays empty if it doesn't.
    dispatch->invokeAndWait([&] {
        try {
            tracker.waitForClosed();
        } catch (const platform::IllegalStateException& e) {
            message = e.what();
        }
    });
    EXPECT_EQ("waitForClosed() cannot be called from the event dispatch thread.", message);
}

TEST_F(InputStreamTrackerTest, AClosedDispatcherFailsTheCallersButCountsAndEndsTheWait) {
    auto s = tracker.track(inner());
    Runner waiter([&] { tracker.waitForClosed(); });
    // Closed while the stream is open and a thread waits for it, so neither the close event nor
    // the waiter's task can be delivered any more.
    dispatch->close();

    try {
        s->close();
        FAIL() << "the closer did not hear of the closed dispatcher";
    } catch (const platform::IllegalStateException& e) {
        // A find result of 0 means that the message starts with this text; whatever follows is
        // left open.
        EXPECT_EQ(0u, std::string(e.what()).find("Dispatch already shut down, events may not be fired."))
            << e.what();
    }
    // The stream leaves the count even though firing its event failed.
    EXPECT_FALSE(tracker.hasOpenStreams());
    // The waiter is told rather than left waiting for a task that cannot run.
    ASSERT_TRUE(waiter.finish());
    ASSERT_NE(nullptr, waiter.error());
    EXPECT_THROW(std::rethrow_exception(waiter.error()), platform::IllegalStateException);

    // A stream that can't be announced is refused, and the next line makes sure the failed attempt
    // left nothing in the count.
    EXPECT_THROW(tracker.track(inner()), platform::IllegalStateException);
    EXPECT_FALSE(tracker.hasOpenStreams());
    // Nothing is open, yet the wait still fails, because it relies on the dispatcher to run a
    // task.
    EXPECT_THROW(tracker.waitForClosed(), platform::IllegalStateException);
}

TEST_F(InputStreamTrackerTest, ListenersAreRegisteredOnceAndRemovedForEveryEvent) {
    tracker.addAccessListener(recorder);
    try {
        // A second registration is an error and is not silently ignored.
        tracker.addAccessListener(recorder);
        FAIL() << "registered twice";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Listener already added", e.what());
    }
    tracker.removeAccessListener(recorder);
    try {
        tracker.removeAccessListener(recorder);
        FAIL() << "removed twice";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ("Listener not registered.", e.what());
    }
    // One removal must end delivery of both kinds of event, so opening and closing a stream leaves
    // no record.
    tracker.track(inner())->close();
    drain();
    EXPECT_TRUE(recorder->records().empty());
}

TEST(AccessEventTest, TextFormNamesSourceAndAccessor) {
    NamedSource client;
    platform::ByteArrayInputStream stream("x");
    // The accessor's text is passed in next to its pointer, and toString() shows that text.
    AccessEvent e(&client, &stream, io::BetterFilterInputStream::describe(stream));
    EXPECT_EQ("AccessEvent[source=the client,accessor=" + io::BetterFilterInputStream::describe(stream) + "]",
              e.toString());
    EXPECT_EQ(&client, e.getSource());
    // Seen through the base class the source is an untyped pointer, and it must be the same
    // address as the typed one.
    EXPECT_EQ(static_cast<const void*>(&client), static_cast<const util::EventObject&>(e).getSource());
    EXPECT_EQ(&stream, e.getAccessor());

    try {
        // A null source is rejected by the constructor, so a finished event has a source to name.
        AccessEvent missing(nullptr, &stream, "s");
        FAIL() << "an event without a source was made";
    } catch (const platform::IllegalArgumentException& ex) {
        EXPECT_STREQ("null source", ex.what());
    }
}

}  // namespace
