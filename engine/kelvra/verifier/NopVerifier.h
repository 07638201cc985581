#pragma once
// The content verifier that accepts everything, for downloads whose bytes are
// not checked. It has no thread and no digest file: registered as the
// engine's DownloadListener, it reports every byte received as verified at
// once (each byte once), and the download's completion, failure or cancel as
// verificationCompleted, verificationFailed or verificationCanceled.
//
// API (besides ContentVerifier and DownloadListener):
//   NopVerifier(), NopVerifier(fileSize)  the size is not used
//   VIRGIN 0 -> STARTED 1 (startVerification) -> DONE 2 (download ended)
//   -> CLOSED 3 (close, from any state); getState, setState (strictly
//   increasing, "State changes must be strictlyincreasing")
//   checkDone()  fires verificationCompleted once the verified bytes cover
//                the goal (at most once through this path)
//
// Received bytes are reported while the state is below DONE; the end events
// are fired at most once. Events are queued, under the verifier's monitor,
// on the dispatch with the event source; without an event source a fire
// fails with "Event source must be set prior to starting verification". The
// source is held weakly (it owns the verifier); once it is gone there is
// nobody to tell, and a fire fails with "The event source is gone".
// setRepairRaf and setPrivilegedReaderKey are ignored.

#include "kelvra/event/DownloadListener.h"
#include "kelvra/verifier/ContentVerifier.h"
#include "platform/Monitor.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra::event {
class VerificationEvent;
}

namespace kelvra::verifier {

class NopVerifier : public ContentVerifier, public event::DownloadListener {
public:
    static constexpr int32_t VIRGIN = 0;
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t DONE = 2;
    static constexpr int32_t CLOSED = 3;

    NopVerifier() = default;
    explicit NopVerifier(int64_t fileSize);

    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t limit) override;
    void close() override;
    std::shared_ptr<io::ChainableRaf> getDigestRaf() override { return nullptr; }
    std::shared_ptr<KelvraDispatch> getDispatch() override;
    std::shared_ptr<event::VerificationSource> getEventSource() override;
    std::shared_ptr<throttle::Throttle> getThrottle() override;
    bool isActive() override { return false; }
    bool isClosed() override;
    bool isComplete() override;
    void setDispatch(std::shared_ptr<KelvraDispatch> dispatch) override;
    void setEventSource(std::shared_ptr<event::VerificationSource> source) override;
    void setGoal(const util::RangeSet& goal) override;
    void setPrivilegedReaderKey(std::shared_ptr<const void>) override {}
    void setRepairRaf(std::shared_ptr<RepairRaf>) override {}
    void setThrottle(std::shared_ptr<throttle::Throttle> throttle) override;
    void startVerification() override;

    void bytesReceived(const event::DownloadEvent& e) override;
    void downloadCompleted(const event::DownloadEvent& e) override;
    void downloadFailed(const event::DownloadEvent& e) override;
    void downloadCanceled(const event::DownloadEvent& e) override;
    void downloadStalled(const event::DownloadEvent&) override {}

    bool checkDone();
    int32_t getState();
    void setState(int32_t state);

private:
    // Holds lock_.
    std::shared_ptr<event::VerificationEvent> newEvent(std::optional<util::Range> r = std::nullopt);
    // The end event for an engine failure or cancel, carrying its error.
    std::shared_ptr<event::VerificationEvent> failureEvent(const event::DownloadEvent& e);
    bool coversGoal() const;
    // The dispatch to fire on; platform::NullPointerException without one.
    std::shared_ptr<KelvraDispatch> dispatch();

    // The end events and verified bytes are guarded by lock_; the dispatch
    // and source are read without it, so they have a lock of their own.
    mutable platform::Monitor lock_;
    int32_t state_ = VIRGIN;
    util::RangeSet verified_;
    std::optional<util::RangeSet> goal_;
    bool done_ = false;
    std::shared_ptr<throttle::Throttle> throttle_;

    mutable platform::Monitor sourceLock_;
    // Weak: the source is the client, which owns this verifier.
    std::weak_ptr<event::VerificationSource> eventSource_;
    bool eventSourceSet_ = false;
    std::shared_ptr<KelvraDispatch> dispatch_;
};

}  // namespace kelvra::verifier
