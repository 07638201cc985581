#pragma once
// Judges downloaded bytes by their origin: a range is good exactly when the
// source that delivered it is authoritative for the download (the header
// verifier decides), bad otherwise. The received-bytes events are handed to
// it as a DownloadListener; its thread judges each new byte once, in the
// order the events came, optionally paced by the throttle.
//
// Bytes judged corrupted are un-written in the repair file (so that the
// download fetches them again) and leave the set of judged bytes, so that
// the repaired copy is judged in turn; otherwise a goal with one bad
// delivery in it could never be covered.
//
// API:
//   createContentVerifier(headerVerifier)   the only way to build one
//   toString()   "AuthVerifier (<authority> )", also the thread's name
//   bytesReceived queues the event; downloadFailed fires verificationFailed,
//   downloadCanceled verificationCanceled (both while open); the rest
//   nothing. close drops every queued event and wakes the thread.
//
// Locks: the verifier's monitor guards the queue and the flags; the
// throttle is waited on without it. Order: the repair file's io lock, then
// this verifier's monitor.

#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/VerificationSource.h"
#include "kelvra/verifier/AbstractContentVerifier.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "util/RangeSet.h"

#include <deque>
#include <memory>
#include <string>

namespace kelvrautil {

class AuthVerifier : public kelvra::verifier::AbstractContentVerifier,
                     public kelvra::event::DownloadListener,
                     public kelvra::event::VerificationSource {
public:
    static std::shared_ptr<AuthVerifier> createContentVerifier(
        std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier);

    std::string toString() const override;
    bool isClosed() override;
    void close() override;

    void bytesReceived(const kelvra::event::DownloadEvent& e) override;
    void downloadCompleted(const kelvra::event::DownloadEvent&) override {}
    void downloadFailed(const kelvra::event::DownloadEvent& e) override;
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override;
    void downloadStalled(const kelvra::event::DownloadEvent&) override {}

    // The bytes taken up for judging so far (tests).
    util::RangeSet getReceivedBytes();

protected:
    void doVerification() override;

private:
    explicit AuthVerifier(std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier);

    // Holds the monitor.
    bool finished();
    // Un-writes what is committed of a corrupted range and reports it.
    void corrupted(const util::Range& u);

    const std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier_;
    std::deque<kelvra::event::DownloadEvent> pendingRanges_;  // guarded by the monitor
    util::RangeSet receivedBytes_;                             // guarded by the monitor
    bool closed_ = false;                                      // guarded by the monitor
};

}  // namespace kelvrautil
