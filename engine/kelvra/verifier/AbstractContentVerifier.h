#pragma once
// The base of every threaded content verifier: the verifier thread, the goal
// and the verified bytes, and the firing of verdicts. A subclass supplies
// doVerification (run on the verifier's own PrivilegedReaderThread when
// isActive, else inside startVerification) and isClosed, and reports what it
// finds through bytesVerified, bytesCorrupted, verificationFailed and
// checkDone.
//
// Verdicts are queued on the dispatch under the listener operation's name
// ("bytesVerified", "bytesCorrupted", "verificationCompleted",
// "verificationFailed") with the current event source, never delivered
// here. The event source is the download client, which owns the verifier:
// it is held weakly, and a fire once it is gone fails with "The event source
// is gone".
//
// Setters: setDispatch, setRepairRaf and setPrivilegedReaderKey once only
// ("Dispatch cannot be set more than once", "repairRaf already set", "key
// already set"); setEventSource, setThrottle and setGoal may replace.
// setGoal fires verificationCompleted when the verified bytes already cover
// the new goal, and interrupts the verifier thread so that it re-reads the
// goal. startVerification needs the dispatch, the event source, the repair
// file, the key and the goal ("Missing required field(s) for verification").
// verificationCompleted is fired at most once; after close nothing more is
// reported (close fires nothing itself).
//
// Locks: every operation takes the verifier's monitor (getMonitor(), which
// subclasses take for their own state), except setRepairRaf, getRepairRaf,
// setPrivilegedReaderKey and isComplete, which never wait for it. The
// verifier thread's loop must treat an interruption as "the goal changed or
// the verifier is closing".

#include "kelvra/verifier/ContentVerifier.h"
#include "platform/Monitor.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvra::event {
class VerificationEvent;
}

namespace kelvra::verifier {

class PrivilegedReaderThread;

class AbstractContentVerifier : public ContentVerifier, public std::enable_shared_from_this<AbstractContentVerifier> {
public:
    ~AbstractContentVerifier() override;

    bool isClosed() override = 0;
    void setGoal(const util::RangeSet& goal) override;
    bool isActive() override { return true; }
    std::shared_ptr<io::ChainableRaf> getDigestRaf() override { return nullptr; }
    void close() override;
    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t limit) override;

    std::shared_ptr<KelvraDispatch> getDispatch() override;
    std::shared_ptr<event::VerificationSource> getEventSource() override;
    std::shared_ptr<throttle::Throttle> getThrottle() override;
    bool isComplete() override;
    void setDispatch(std::shared_ptr<KelvraDispatch> dispatch) override;
    void setEventSource(std::shared_ptr<event::VerificationSource> source) override;
    void setPrivilegedReaderKey(std::shared_ptr<const void> key) override;
    void setRepairRaf(std::shared_ptr<RepairRaf> raf) override;
    void setThrottle(std::shared_ptr<throttle::Throttle> throttle) override;
    void startVerification() override;

    // Names the verifier thread.
    virtual std::string toString() const { return "AbstractContentVerifier"; }

    // The verifier thread while it runs (tests and diagnostics).
    std::shared_ptr<PrivilegedReaderThread> getThread();

protected:
    AbstractContentVerifier() = default;

    // The verification itself. On the verifier thread when isActive.
    virtual void doVerification() = 0;

    // Reports, each under the monitor and silent after close. A range of
    // none adds nothing to the verified bytes but is still fired.
    void bytesVerified(const std::optional<util::Range>& range);
    void bytesCorrupted(const util::Range& range);
    void verificationFailed(std::exception_ptr error);
    void verificationFailed();
    // Fires verificationCompleted once the verified bytes cover the goal;
    // true when it has been fired (now or before).
    bool checkDone();

    std::optional<util::RangeSet> getGoal();
    // platform::IllegalStateException "Repair raf must be set prior to
    // starting verification" when unset.
    std::shared_ptr<RepairRaf> getRepairRaf();
    std::shared_ptr<const void> getPrivilegedReaderKey();
    util::RangeSet getVerified();
    bool isDone();
    // Whether close has been called.
    bool closeCalled();

    platform::Monitor& getMonitor() const { return monitor_; }

private:
    // Hold the monitor.
    void fire(const char* name, std::shared_ptr<event::VerificationEvent> e);
    std::shared_ptr<event::VerificationEvent> newEvent(const std::optional<util::Range>& range);
    bool covers() const;
    void runThread();

    mutable platform::Monitor monitor_;
    std::shared_ptr<KelvraDispatch> dispatch_;
    std::weak_ptr<event::VerificationSource> eventSource_;
    bool eventSourceSet_ = false;
    std::shared_ptr<throttle::Throttle> throttle_;
    std::shared_ptr<PrivilegedReaderThread> t_;
    bool done_ = false;
    bool closed_ = false;

    // The fields read without the monitor; written under both locks where
    // the monitor is taken.
    mutable std::mutex fieldsLock_;
    std::shared_ptr<RepairRaf> repairRaf_;
    std::shared_ptr<const void> key_;
    std::optional<util::RangeSet> goal_;
    util::RangeSet verified_;
};

}  // namespace kelvra::verifier
