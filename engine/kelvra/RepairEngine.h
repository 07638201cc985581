#pragma once
// Repairs the ranges the content verifier found corrupt. One repair runs per
// corrupted range: a SuspectScheduler names the source URLs to suspect, and
// the bytes those suspects wrote in the range are fetched again, by a second
// DownloadManager and DownloadEngine of their own, from the remaining
// sources. When the range then verifies and exactly one URL was suspected,
// that URL delivers corrupt data: its sources are given up and take part in
// no later repair. When no suspects are left, the download fails.
//
// What counts as written in the repair file is what the verifier may check
// (readers of the data file only ever get verified bytes): a repair marks
// the bytes of the range that no suspect wrote as written (they are trusted
// as they are and checked again) and lets its download rewrite the rest.
// Beyond those, bytes are marked written only when they were rewritten or
// verified, never because a repair gave up on them: a repair download that
// fails (no source was left for it) moves the range on to the next suspect
// set, and once no suspects are left, or when a range's writers cannot be
// told, the whole download fails with "File corruption was detected and
// could not be successfully repaired."; the bytes nobody rewrote stay
// unwritten. Bytes of an
// earlier repair that a new report supersedes and that were not rewritten
// yet are fetched again by the new repair rather than marked written, and a
// repair whose range is verified only in part goes on for the rest.
//
// API:
//   RepairEngine(context, dispatch)   the download's internal dispatch
//   setHeaderVerifier(hv)             once ("HeaderVerifier already set"); its
//                                     size must be known ("RepairEngine
//                                     requires known file size.")
//   setRepairRaf(raf)                 once ("RepairRaf already set")
//   addRangeSource(source)            a source of the same dispatch only
//                                     ("Incompatible RangeSource, uses
//                                     different dispatch.")
//   repair(r) / repaired(v)           a range reported corrupt / verified
//   addCorruptSource(url)             gives up every source of that URL
//   schedulersRepairing(range)        the schedulers whose range overlaps it
//   startClosing()                    stops every repair download
//   close()                           startClosing on the dispatch thread, then
//                                     closes the repair downloads here
//
// Threads: repair, repaired, addCorruptSource, schedulersRepairing,
// startClosing and the listener operations belong to the dispatch thread and
// fail the assertion "Invocations only allowed on dispatch thread."
// elsewhere; the setters and addRangeSource may be called on any thread.
// close must not run on the dispatch thread ("close() not allowed on dispatch
// thread."). The engine's own lock guards only field reads and changes; it is
// never held while an engine is called, an event fired or a step awaited.
//
// Ownership: create it with std::make_shared. Every repair download is held
// strongly from its start until close has closed it (also after it was told
// to stop), and the engine stays registered as its listener until then, so
// nothing the dispatch may still call is ever destroyed.

#include "kelvra/DownloaderRepairEngine.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadListener.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace io {
class ConstrainedRaf;
}

namespace kelvra {

namespace verifier {
class HeaderVerifier;
}  // namespace verifier

class DownloadEngine;
class KelvraContext;
class KelvraDispatch;
class RangeSource;
class RepairRaf;
class SuspectScheduler;

class RepairEngine : public DownloaderRepairEngine,
                     public event::ConnectListener,
                     public event::DownloadListener,
                     public std::enable_shared_from_this<RepairEngine> {
public:
    static constexpr const char* FAILURE_TEXT =
        "File corruption was detected and could not be successfully repaired.";

    // platform::NullPointerException without a context or a dispatch.
    RepairEngine(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch);
    ~RepairEngine() override;
    RepairEngine(const RepairEngine&) = delete;
    RepairEngine& operator=(const RepairEngine&) = delete;

    void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv) override;
    void setRepairRaf(std::shared_ptr<RepairRaf> raf) override;
    void addRangeSource(std::shared_ptr<RangeSource> source) override;
    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }

    // platform::IllegalStateException "repairRaf isn't set" / "verifier isn't
    // set" before the setters ran.
    void repair(const util::Range& r) override;
    void repaired(const util::Range& v) override;
    bool isRepairing() const override { return repairing_.load() != 0; }
    void addCorruptSource(const std::string& url);
    std::vector<std::shared_ptr<SuspectScheduler>> schedulersRepairing(const util::Range& range) const;

    void startClosing();
    void close() override;

    // Diagnostics and tests (dispatch thread): the URLs found corrupt, the
    // ranges under repair, and the repair downloads running now.
    std::vector<std::string> getCorruptSources() const;
    std::vector<util::Range> getRepairingRanges() const;
    size_t getRunningRepairCount() const { return runs_.size(); }

    // Relayed from the repair downloads with this engine as source.
    void connected(const event::ConnectEvent& e) override;
    void connectFailed(const event::ConnectEvent& e) override;
    void connectCanceled(const event::ConnectEvent& e) override;
    void connectStalled(const event::ConnectEvent& e) override;
    void bytesReceived(const event::DownloadEvent& e) override;
    // A repair download that fails moves its range on to the next suspects;
    // a failure of anything else fails the download.
    void downloadFailed(const event::DownloadEvent& e) override;
    void downloadCompleted(const event::DownloadEvent& e) override;
    void downloadCanceled(const event::DownloadEvent& e) override;
    void downloadStalled(const event::DownloadEvent& e) override;

private:
    // Ranges as map keys: a total order over both ends and both open flags.
    struct RangeLess {
        bool operator()(const util::Range& a, const util::Range& b) const;
    };
    // The repair download of one scheduler.
    struct Run {
        std::shared_ptr<DownloadEngine> engine;
        std::shared_ptr<io::ConstrainedRaf> raf;
        // The bytes it has to rewrite.
        util::RangeSet wanted;
    };

    void checkDispatchThread() const;
    // A repair of r; lastFailure, the failure of its previous repair
    // download, becomes the cause when no suspects are left.
    void repair(const util::Range& r, std::exception_ptr lastFailure);
    // Stops the run's download and keeps it for close.
    void stop(const Run& run);
    // Fires downloadFailed with FAILURE_TEXT once; the cause goes with it.
    void fail(std::exception_ptr cause);
    std::shared_ptr<RepairRaf> getRepairRaf() const;
    std::shared_ptr<verifier::HeaderVerifier> getHeaderVerifier() const;

    const std::shared_ptr<KelvraContext> context_;
    const std::shared_ptr<KelvraDispatch> dispatch_;

    // Guards the fields up to closed_; never held while calling out.
    mutable std::mutex mutex_;
    std::shared_ptr<verifier::HeaderVerifier> hv_;
    std::shared_ptr<RepairRaf> repairRaf_;
    std::vector<std::shared_ptr<RangeSource>> rangeSources_;
    // Repair downloads told to stop, held until close has closed them.
    std::vector<std::shared_ptr<DownloadEngine>> closingDownloadEngines_;
    bool closed_ = false;

    // Dispatch thread only.
    std::map<util::Range, std::shared_ptr<SuspectScheduler>, RangeLess> schedulers_;
    // The number of entries of schedulers_, readable on any thread.
    std::atomic<size_t> repairing_{0};
    std::map<const SuspectScheduler*, Run> runs_;
    std::set<std::string> corruptSources_;
    bool closing_ = false;
    bool failed_ = false;
};

}  // namespace kelvra
