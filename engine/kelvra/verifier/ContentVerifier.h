#pragma once
// The per-download judge of received bytes. It reports, range by range,
// which bytes are good (bytesVerified) and which are bad (bytesCorrupted),
// and how the verification ended (verificationCompleted, verificationFailed,
// verificationCanceled, verificationStalled), each queued on the dispatch it
// was given with the event source it was given.
//
// The downloader configures it in this order when a download starts:
//   getDigestRaf()            a link to insert into the data file's chain so
//                             that it sees every byte written, or none
//   setDispatch(d)            the client dispatch (once)
//   setEventSource(s)         the source stamped on every event (replaceable);
//                             the download client, which owns the verifier
//                             (through its downloader): keep it weakly
//   setRepairRaf(f)           the download's repair file (once)
//   setGoal(g)                the bytes to verify; again whenever the goal
//                             changes
//   setPrivilegedReaderKey(k) the key of the data file's privileged readers
//                             (once)
//   startVerification()
// and calls close() when the download closes.
//
// A verifier that finds a range corrupt unwrites it in the repair file
// (RepairRaf::unwrite) before it fires bytesCorrupted for it: the repair of
// the range relies on the bytes being unwritten when it starts.
//
// Other operations: alignRanges (widen ranges to the verifier's granularity,
// limited to the given size), getDispatch, getEventSource, the optional
// throttle for the verifier's own reading, isActive (works on a thread of
// its own), isClosed, isComplete (the verified bytes cover the goal).

#include "util/RangeSet.h"

#include <cstdint>
#include <memory>

namespace io {
class ChainableRaf;
}

namespace throttle {
class Throttle;
}

namespace kelvra {
class KelvraDispatch;
class RepairRaf;
}  // namespace kelvra

namespace kelvra::event {
class VerificationSource;
}

namespace kelvra::verifier {

class ContentVerifier {
public:
    virtual ~ContentVerifier() = default;

    virtual util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t limit) = 0;
    virtual void close() = 0;
    virtual std::shared_ptr<io::ChainableRaf> getDigestRaf() = 0;
    virtual std::shared_ptr<KelvraDispatch> getDispatch() = 0;
    virtual std::shared_ptr<event::VerificationSource> getEventSource() = 0;
    virtual std::shared_ptr<throttle::Throttle> getThrottle() = 0;
    virtual bool isActive() = 0;
    virtual bool isClosed() = 0;
    virtual bool isComplete() = 0;
    virtual void setDispatch(std::shared_ptr<KelvraDispatch> dispatch) = 0;
    virtual void setEventSource(std::shared_ptr<event::VerificationSource> source) = 0;
    virtual void setGoal(const util::RangeSet& goal) = 0;
    // The key is opaque and compared by identity (io::PrivilegedReaderCommittableRaf::getKey).
    virtual void setPrivilegedReaderKey(std::shared_ptr<const void> key) = 0;
    virtual void setRepairRaf(std::shared_ptr<RepairRaf> raf) = 0;
    virtual void setThrottle(std::shared_ptr<throttle::Throttle> throttle) = 0;
    virtual void startVerification() = 0;

protected:
    ContentVerifier() = default;
    ContentVerifier(const ContentVerifier&) = default;
    ContentVerifier& operator=(const ContentVerifier&) = default;
};

}  // namespace kelvra::verifier
