/*
 * Drives a content verifier from set-up to close through a subclass whose verification is a
 * callback, and checks that a thread carrying a file's key can read ahead of commits. The fixture
 * joins dispatch, event source, repair file and key, and a recorder listening on the dispatch
 * collects the event names in order. Tests wait until the recorder holds an expected number of
 * events before they compare, and where silence is asserted they send one more known event last,
 * so a stray one would show up in front of it. An active verifier works on its own thread, an
 * inactive one inside the start call, and both end up closed.
 */
#include "kelvra/verifier/AbstractContentVerifier.h"

#include "EventTestSupport.h"
#include "io/BlackHoleRaf.h"
#include "io/FileRaf.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/verifier/DualVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/PrivilegedReaderThread.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvra::verifier {
namespace {

using testsupport::eventually;

// A verifier whose verification is a hook the test sets.
class HookVerifier : public AbstractContentVerifier {
public:
    // The flag is what isActive() answers, so it selects between a thread of its own and running
    // inside startVerification().
    explicit HookVerifier(bool active) : active_(active) {}

    // May stay empty, in which case verification ends at once. It gets the verifier itself, so the
    // hook can record what it saw.
    std::function<void(HookVerifier&)> work;
    // Set after the hook has returned, whereas started is set before it; a test can thus tell a
    // running verification from a finished one. The flags are atomic because the test thread polls
    // them while the verifier thread writes.
    std::atomic<bool> ran{false};
    std::atomic<bool> carriedKey{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> started{false};
    // Written by the verifier thread; read once it has ended.
    std::string threadName;

    bool isActive() override { return active_; }
    bool isClosed() override { return closeCalled(); }
    std::string toString() const override { return "HookVerifier (http://127.0.0.1/x)"; }

    // These forwarders make the base class's reporting calls reachable, so a test can report
    // progress from its own thread without starting a verification.
    void verify(const util::Range& r) { bytesVerified(r); }
    void verifyNothing() { bytesVerified(std::nullopt); }
    void corrupt(const util::Range& r) { bytesCorrupted(r); }
    void fail() { verificationFailed(std::make_exception_ptr(platform::IOException("bad"))); }
    bool done() { return checkDone(); }
    util::RangeSet verified() { return getVerified(); }

protected:
    // Runs on whichever thread the base class picked, which is why the thread's name and key are
    // captured here and not in the test body.
    void doVerification() override {
        threadName = platform::Thread::currentThread()->getName();
        started = true;
        const auto carried = PrivilegedReaderRaf::currentThreadKey();
        // A null key must not count as a match, or two unset keys would compare equal and the
        // check would pass without any key being carried.
        carriedKey = carried && carried == getPrivilegedReaderKey();
        if (work) work(*this);
        ran = true;
    }

private:
    bool active_;
};

// Holds the strong references for the whole test. That matters for the event source, which a
// verifier only holds weakly.
struct Fixture {
    std::shared_ptr<KelvraDispatch> dispatch = std::make_shared<KelvraDispatch>();
    std::shared_ptr<eventtest::AnySource> source = std::make_shared<eventtest::AnySource>("client");
    std::shared_ptr<eventtest::Recorder> recorder = std::make_shared<eventtest::Recorder>();
    // The repair file covers bytes 0-99, the same span as the goal in the reporting test.
    std::shared_ptr<RepairRaf> repair = std::make_shared<RepairRaf>(std::make_shared<io::BlackHoleRaf>("rw"), nullptr,
                                                                    util::RangeSet(util::Range(int64_t{0}, int64_t{99})));
    // Any distinct pointer serves as a key here, because the tests compare it by identity alone.
    std::shared_ptr<const void> key = std::make_shared<int>(1);

    Fixture() { dispatch->addVerificationListener(*source, recorder); }
    // Closed here so that the dispatch is shut down even when an ASSERT leaves the test early.
    ~Fixture() { dispatch->close(); }

    // Sets every field that startVerification() insists on. It can be called once per verifier,
    // since the dispatch, repair file and key refuse a second value.
    void configure(AbstractContentVerifier& v, const util::RangeSet& goal) {
        v.setDispatch(dispatch);
        v.setEventSource(source);
        v.setRepairRaf(repair);
        v.setGoal(goal);
        v.setPrivilegedReaderKey(key);
    }
};

TEST(AbstractContentVerifierTest, EmptyGoalCompletesAtOnceAndOnlyOnce) {
    Fixture f;
    auto v = std::make_shared<HookVerifier>(false);
    v->setDispatch(f.dispatch);
    v->setEventSource(f.source);
    v->setGoal(util::RangeSet());
    EXPECT_TRUE(v->isComplete());
    // Asking again after completion still answers true but must not send a second event; the same
    // goes for setting an empty goal again below.
    EXPECT_TRUE(v->done());
    v->setGoal(util::RangeSet());
    ASSERT_TRUE(f.recorder->waitFor(1));
    // A witness after the would-be second completion.
    v->verifyNothing();
    ASSERT_TRUE(f.recorder->waitFor(2));
    // A repeated completion would stand between these two entries, so comparing the exact list
    // proves there was just one.
    EXPECT_EQ(f.recorder->operations(), (std::vector<std::string>{"verificationCompleted", "bytesVerified"}));
}

// Follows a goal of 0-99: 0-49 is verified, 50-59 is reported corrupt, then 50-99 is verified. The
// goal is complete only after that last step.
TEST(AbstractContentVerifierTest, ReportsAndCompletionFollowTheVerifiedBytes) {
    Fixture f;
    auto v = std::make_shared<HookVerifier>(false);
    f.configure(*v, util::RangeSet(util::Range(int64_t{0}, int64_t{99})));
    EXPECT_FALSE(v->isComplete());
    // A report without a range still sends an event but adds nothing to the verified set.
    v->verifyNothing();
    EXPECT_TRUE(v->verified().isEmpty());
    v->verify(util::Range(int64_t{0}, int64_t{49}));
    EXPECT_FALSE(v->done());
    // Corrupt bytes are reported without entering the verified set, which therefore stays at 0-49.
    v->corrupt(util::Range(int64_t{50}, int64_t{59}));
    EXPECT_EQ(v->verified().toString(), "0-49");
    v->verify(util::Range(int64_t{50}, int64_t{99}));
    EXPECT_TRUE(v->isComplete());
    // This check is what sends verificationCompleted; it has to come before fail() for the
    // expected order below.
    EXPECT_TRUE(v->done());
    v->fail();
    // Closed: silent from now on; the goal is still stored.
    v->close();
    v->verify(util::Range(int64_t{100}, int64_t{100}));
    v->corrupt(util::Range(int64_t{0}, int64_t{0}));
    v->fail();
    v->setGoal(util::RangeSet(util::Range(int64_t{0}, int64_t{9})));
    // A witness fired straight on the dispatch after the silent calls.
    f.dispatch->fireVerificationStalled(std::make_shared<event::VerificationEvent>(f.source));
    // Six events come from before the close, and the seventh is the stalled event fired by hand.
    ASSERT_TRUE(f.recorder->waitFor(7));
    EXPECT_EQ(f.recorder->operations(),
              (std::vector<std::string>{"bytesVerified", "bytesVerified", "bytesCorrupted", "bytesVerified",
                                        "verificationCompleted", "verificationFailed", "verificationStalled"}))
        << testing::PrintToString(f.recorder->seen());
}

// Dispatch, repair file and key can be set once, while the event source can be replaced and the
// throttle may be null.
TEST(AbstractContentVerifierTest, SettersOnceOnlyOrReplaceable) {
    Fixture f;
    auto v = std::make_shared<HookVerifier>(false);
    f.configure(*v, util::RangeSet());
    EXPECT_EQ(testsupport::messageOf([&] { v->setDispatch(f.dispatch); }), "Dispatch cannot be set more than once");
    EXPECT_EQ(testsupport::messageOf([&] { v->setRepairRaf(f.repair); }), "repairRaf already set");
    EXPECT_EQ(testsupport::messageOf([&] { v->setPrivilegedReaderKey(f.key); }), "key already set");
    auto other = std::make_shared<eventtest::AnySource>("other");
    v->setEventSource(other);
    EXPECT_EQ(v->getEventSource(), other);
    v->setThrottle(nullptr);
    EXPECT_FALSE(v->getThrottle());

    auto bare = std::make_shared<HookVerifier>(false);
    EXPECT_EQ(testsupport::messageOf([&] { bare->getDispatch(); }),
              "Dispatch must be set prior to starting verification");
    EXPECT_EQ(testsupport::messageOf([&] { bare->getEventSource(); }),
              "Event source must be set prior to starting verification");
    // The source is the client that owns the verifier: held weakly.
    {
        // The only strong reference ends with this block. The getter then reports a source that is
        // gone, with a message different from that for one never set.
        auto gone = std::make_shared<eventtest::AnySource>("gone");
        bare->setEventSource(gone);
    }
    EXPECT_EQ(testsupport::messageOf([&] { bare->getEventSource(); }), "The event source is gone");
}

// Each case leaves out one field and sets the others, so a failure points to that field. The goal
// is handled in the loop: it is set in every case except the one named "goal".
TEST(AbstractContentVerifierTest, StartNeedsEveryRequiredField) {
    Fixture f;
    struct Case {
        const char* missing;
        std::function<void(AbstractContentVerifier&)> setUp;
    };
    const std::vector<Case> cases = {
        {"dispatch",
         [&](AbstractContentVerifier& v) {
             v.setEventSource(f.source);
             v.setRepairRaf(f.repair);
             v.setPrivilegedReaderKey(f.key);
         }},
        {"event source",
         [&](AbstractContentVerifier& v) {
             v.setDispatch(f.dispatch);
             v.setRepairRaf(f.repair);
             v.setPrivilegedReaderKey(f.key);
         }},
        {"goal",
         [&](AbstractContentVerifier& v) {
             v.setDispatch(f.dispatch);
             v.setEventSource(f.source);
             v.setRepairRaf(f.repair);
             v.setPrivilegedReaderKey(f.key);
         }},
        {"key",
         [&](AbstractContentVerifier& v) {
             v.setDispatch(f.dispatch);
             v.setEventSource(f.source);
             v.setRepairRaf(f.repair);
         }},
        {"repair file",
         [&](AbstractContentVerifier& v) {
             v.setDispatch(f.dispatch);
             v.setEventSource(f.source);
             v.setPrivilegedReaderKey(f.key);
         }},
    };
    for (const Case& c : cases) {
        // Active, so that a start that got past the check would create a thread and be noticed.
        auto v = std::make_shared<HookVerifier>(true);
        c.setUp(*v);
        if (std::string(c.missing) != "goal") v->setGoal(util::RangeSet(util::Range(int64_t{0}, int64_t{9})));
        EXPECT_EQ(testsupport::messageOf([&] { v->startVerification(); }),
                  "Missing required field(s) for verification")
            << c.missing;
        EXPECT_FALSE(v->getThread()) << c.missing;
        EXPECT_FALSE(v->ran.load()) << c.missing;
    }
}

// No waiting is needed: by the time startVerification() returns, the work is done, the verifier is
// closed and no thread is left.
TEST(AbstractContentVerifierTest, InactiveVerifierRunsInsideStartAndIsClosedAfter) {
    Fixture f;
    auto v = std::make_shared<HookVerifier>(false);
    f.configure(*v, util::RangeSet(util::Range(int64_t{0}, int64_t{9})));
    v->startVerification();
    EXPECT_TRUE(v->ran.load());
    EXPECT_TRUE(v->isClosed());
    EXPECT_FALSE(v->getThread());
}

TEST(AbstractContentVerifierTest, ActiveVerifierRunsOnADaemonThreadCarryingTheKey) {
    Fixture f;
    auto v = std::make_shared<HookVerifier>(true);
    std::atomic<bool> release{false};
    v->work = [&](HookVerifier& self) {
        // Waits for goal changes until the test lets it go; each setGoal
        // interrupts it.
        while (!release.load()) {
            try {
                // Far longer than the test should take, so leaving the sleep early is down to an
                // interrupt.
                platform::Thread::sleep(10000);
            } catch (const platform::InterruptedException&) {
                self.interrupted = true;
            }
        }
    };
    f.configure(*v, util::RangeSet(util::Range(int64_t{0}, int64_t{9})));
    v->startVerification();
    // Kept in a local because the verifier drops its thread once verification has ended, and the
    // join below still needs it.
    auto t = v->getThread();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isDaemon());
    EXPECT_EQ(t->getKey(), f.key);
    // Makes sure the verifier thread is running before a goal change is sent to interrupt it.
    ASSERT_TRUE(eventually([&] { return v->started.load(); }));
    v->setGoal(util::RangeSet(util::Range(int64_t{0}, int64_t{19})));
    ASSERT_TRUE(eventually([&] { return v->interrupted.load(); }));
    // Must precede the last setGoal(): the interrupted sleep goes back to the loop condition, and
    // finding release still false it would sleep again for up to ten seconds.
    release = true;
    v->setGoal(util::RangeSet(util::Range(int64_t{0}, int64_t{19})));
    // After the join the plain string threadName can be read without a race.
    t->join();
    EXPECT_TRUE(v->ran.load());
    EXPECT_TRUE(v->carriedKey.load());
    EXPECT_EQ(v->threadName, "HookVerifier (http://127.0.0.1/x)");
    EXPECT_TRUE(v->isClosed());
    EXPECT_FALSE(v->getThread());
}

// The cast goes from a ContentVerifier pointer sideways to DualVerifier, so it succeeds only if
// the object's real class derives from both.
TEST(AbstractContentVerifierTest, DualVerifierIsAMarkerBesideTheInterfaces) {
    class Both : public HookVerifier, public DualVerifier {
    public:
        Both() : HookVerifier(false) {}
    };
    std::shared_ptr<ContentVerifier> asContent = std::make_shared<Both>();
    EXPECT_TRUE(std::dynamic_pointer_cast<DualVerifier>(asContent));
    std::shared_ptr<ContentVerifier> contentOnly = std::make_shared<HookVerifier>(false);
    EXPECT_FALSE(std::dynamic_pointer_cast<DualVerifier>(contentOnly));
}

// A verifier thread reads written bytes that are not committed while an
// ordinary reader, and a thread carrying another file's key, wait for them.
TEST(PrivilegedReaderThreadTest, ReadsUncommittedBytesWhileOtherReadersWait) {
    testsupport::TempDir dir;
    auto file = std::make_shared<io::FileRaf>(dir / "data", "rw");
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    // Written directly to the file before it is wrapped, so the bytes exist while the wrapper has
    // not been told of any commit.
    file->seekAndWrite(0, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    auto raf = std::make_shared<PrivilegedReaderRaf>(file);
    // Needed only for its key, which is a real key but belongs to a different file.
    auto otherFile = std::make_shared<PrivilegedReaderRaf>(std::make_shared<io::BlackHoleRaf>("rw"));

    std::vector<uint8_t> privileged(8), plain(8), foreign(8);
    // The value -2 marks a read that has not returned yet.
    std::atomic<int32_t> privilegedCount{-2}, plainCount{-2}, foreignCount{-2};
    auto reader = PrivilegedReaderThread::create(
        [&] { privilegedCount = raf->seekAndRead(0, privileged.data(), 0, 8); }, "reader", raf->getKey());
    auto waiter = platform::Thread::create([&] { plainCount = raf->seekAndRead(0, plain.data(), 0, 8); });
    auto stranger = PrivilegedReaderThread::create(
        [&] { foreignCount = raf->seekAndRead(0, foreign.data(), 0, 8); }, "stranger", otherFile->getKey());
    waiter->start();
    stranger->start();
    // Both ordinary readers must be blocked before the privileged one starts; otherwise its
    // success would not show that it passed readers who were held up.
    ASSERT_TRUE(eventually([&] { return raf->getBlockedReadCount() == 2; }));
    reader->start();
    reader->join();
    EXPECT_EQ(privilegedCount.load(), 8);
    EXPECT_EQ(privileged, bytes);
    // The privileged read must neither count as blocked nor release the two that are.
    EXPECT_EQ(raf->getBlockedReadCount(), 2);
    EXPECT_EQ(plainCount.load(), -2);

    // Committing 0-7 covers the full eight bytes asked for, which lets both waiting reads return.
    raf->commit(util::Range(int64_t{0}, int64_t{7}));
    waiter->join();
    stranger->join();
    EXPECT_EQ(plainCount.load(), 8);
    EXPECT_EQ(plain, bytes);
    EXPECT_EQ(foreignCount.load(), 8);
    raf->close();
}

}  // namespace
}  // namespace kelvra::verifier
