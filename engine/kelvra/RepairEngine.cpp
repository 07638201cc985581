/*
 * Repairs corrupt ranges in rounds: repair takes the next suspects from the range's scheduler,
 * marks the other bytes written and downloads the suspects' bytes again from the remaining
 * sources. repaired ends the work once a range verifies, while downloadFailed sends the range back
 * through repair for the next suspects. schedulers_ and runs_ carry this between calls: a
 * scheduler can outlive several runs, and a run is found by its scheduler's address. Both setters
 * must have run before repair, and close comes last, to finish the downloads that stop has
 * collected.
 */
#include "kelvra/RepairEngine.h"

#include "io/ConstrainedRaf.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeSource.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/SuspectScheduler.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/Util.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.RepairEngine");
    return log;
}

std::string listText(const std::vector<std::string>& list) {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ", ";
        text += list[i];
    }
    return text + "]";
}

// Both ends are inclusive: 0-99 and 99-150 overlap, since 99 <= 99, while 0-99 and 100-150 do not,
// since 100 <= 99 fails.
bool overlaps(const util::Range& a, const util::Range& b) {
    return std::max(a.getMin(), b.getMin()) <= std::min(a.getMax(), b.getMax());
}


}  // namespace

// The lower end decides first, then the upper: 0-99 sorts before 0-199, and that before 100-199. A
// range with an open end stays a different key from a closed one with the same numbers.
bool RepairEngine::RangeLess::operator()(const util::Range& a, const util::Range& b) const {
    return std::make_tuple(a.getMin(), a.getMax(), a.isMinNegInf(), a.isMaxPosInf()) <
           std::make_tuple(b.getMin(), b.getMax(), b.isMinNegInf(), b.isMaxPosInf());
}

RepairEngine::RepairEngine(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch)
    : context_(std::move(context)), dispatch_(std::move(dispatch)) {
    if (!context_) throw platform::NullPointerException("context");
    if (!dispatch_) throw platform::NullPointerException("dispatch");
}

RepairEngine::~RepairEngine() = default;

void RepairEngine::setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv) {
    if (!hv) throw platform::NullPointerException("hv");
    std::lock_guard<std::mutex> guard(mutex_);
    if (hv_) throw platform::IllegalStateException("HeaderVerifier already set");
    if (hv->getFileSize() < 0) throw platform::IllegalArgumentException("RepairEngine requires known file size.");
    hv_ = std::move(hv);
}

void RepairEngine::setRepairRaf(std::shared_ptr<RepairRaf> raf) {
    if (!raf) throw platform::NullPointerException("repairRaf");
    std::lock_guard<std::mutex> guard(mutex_);
    if (repairRaf_) throw platform::IllegalStateException("RepairRaf already set");
    repairRaf_ = std::move(raf);
}

void RepairEngine::addRangeSource(std::shared_ptr<RangeSource> source) {
    if (!source) throw platform::NullPointerException("source");
    // The repair downloads run on dispatch_ and are handed these sources, so a source tied to
    // another dispatch could not take part in them.
    if (source->getDispatch() != dispatch_)
        throw platform::IllegalArgumentException("Incompatible RangeSource, uses different dispatch.");
    std::lock_guard<std::mutex> guard(mutex_);
    // Compares pointers, so adding one source object twice leaves one entry, while two objects
    // with the same URL both stay.
    if (std::find(rangeSources_.begin(), rangeSources_.end(), source) == rangeSources_.end())
        rangeSources_.push_back(std::move(source));
}

std::shared_ptr<RepairRaf> RepairEngine::getRepairRaf() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return repairRaf_;
}

std::shared_ptr<verifier::HeaderVerifier> RepairEngine::getHeaderVerifier() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hv_;
}

void RepairEngine::checkDispatchThread() const {
    if (!dispatch_->isDispatchThread()) util::Util::doAssert(false, RangeSource::DISPATCH_THREAD_ONLY);
}

std::vector<std::shared_ptr<SuspectScheduler>> RepairEngine::schedulersRepairing(const util::Range& range) const {
    checkDispatchThread();
    // The result holds its own strong references, so repair and repaired can erase from
    // schedulers_ while walking it, and a scheduler stays valid after its entry is gone.
    std::vector<std::shared_ptr<SuspectScheduler>> found;
    for (const auto& [r, s] : schedulers_)
        if (overlaps(r, range)) found.push_back(s);
    return found;
}

std::vector<std::string> RepairEngine::getCorruptSources() const {
    checkDispatchThread();
    return {corruptSources_.begin(), corruptSources_.end()};
}

std::vector<util::Range> RepairEngine::getRepairingRanges() const {
    checkDispatchThread();
    std::vector<util::Range> ranges;
    for (const auto& [r, s] : schedulers_) ranges.push_back(r);
    return ranges;
}

void RepairEngine::addCorruptSource(const std::string& url) {
    checkDispatchThread();
    // A URL already given up returns here, so repair can pass on a scheduler's corrupt sources at
    // each round without closing anything twice.
    if (!corruptSources_.insert(url).second) return;
    LOG4CXX_DEBUG(logger(), "corrupt source: " << url);
    std::vector<std::shared_ptr<RangeSource>> corrupt;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The partition keeps the other sources in the order they were added and gathers those of
        // this URL at the end. They leave the list under the lock but are closed only after it is
        // released.
        auto split = std::stable_partition(rangeSources_.begin(), rangeSources_.end(),
                                           [&](const auto& s) { return s->getUrl().toExternalForm() != url; });
        corrupt.assign(split, rangeSources_.end());
        rangeSources_.erase(split, rangeSources_.end());
    }
    // Repair downloads that already use such a source go on with it; the
    // source's end reaches them through its state change.
    for (const auto& s : corrupt) {
        try {
            s->startClosing();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Could not give up the corrupt source " << url << ": " << platform::describe(e));
        }
    }
}

// The engine joins the closing list even when startClosing throws: close still has to close it,
// and downloadFailed looks there to ignore a late failure of a stopped download.
void RepairEngine::stop(const Run& run) {
    try {
        run.engine->startClosing();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Could not stop a repair download: " << platform::describe(e));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    closingDownloadEngines_.push_back(run.engine);
}

void RepairEngine::fail(std::exception_ptr cause) {
    // The flag is shared with downloadFailed, so whichever comes first reports the failure and the
    // other stays silent. It also turns later repair calls into no-ops.
    if (failed_) return;
    failed_ = true;
    LOG4CXX_WARN(logger(), FAILURE_TEXT << " Cause: " << (cause ? platform::describe(cause) : std::string("none")));
    auto error = std::make_exception_ptr(platform::IOException(FAILURE_TEXT, std::move(cause)));
    // No URL and no headers go with the event, as the failure belongs to the whole repair and not
    // to one source.
    dispatch_->fireDownloadFailed(std::make_shared<event::DownloadEvent>(
        std::static_pointer_cast<event::DownloadSource>(shared_from_this()), std::nullopt, nullptr, error));
}

void RepairEngine::repair(const util::Range& r) { repair(r, nullptr); }

// Works in order: end the earlier repairs that overlap r, get suspects, split r into trusted bytes
// and bytes to fetch, then start a download for the latter. Each step relies on what the one
// before left in the repair file and in runs_.
void RepairEngine::repair(const util::Range& r, std::exception_ptr lastFailure) {
    checkDispatchThread();
    const auto raf = getRepairRaf();
    if (!raf) throw platform::IllegalStateException("repairRaf isn't set");
    const auto hv = getHeaderVerifier();
    if (!hv) throw platform::IllegalStateException("verifier isn't set");
    // startClosing stops only the runs it finds, so a download started after it would miss the
    // list that close works through.
    if (closing_ || failed_) {
        LOG4CXX_DEBUG(logger(), "not repairing " << r.toString() << ": the repair engine has ended");
        return;
    }
    const util::RangeSet range(r);

    // Earlier repairs this report touches stop. Their bytes outside r that
    // were not rewritten yet are still unwritten; they go to the new repair
    // instead of being marked written unchecked.
    std::shared_ptr<SuspectScheduler> scheduler;
    util::RangeSet leftover;
    for (const auto& s : schedulersRepairing(r)) {
        // Recorded before the scheduler may be dropped, and before the source list is copied for
        // the new download, so that these sources are not in it.
        for (const std::string& u : s->getCorruptSources()) addCorruptSource(u);
        // The run has to leave before its scheduler does: runs_ is keyed by the bare address,
        // which a later scheduler could receive once this one is destroyed.
        auto it = runs_.find(s.get());
        if (it != runs_.end()) {
            const Run run = it->second;
            runs_.erase(it);
            {
                // One hold of the lock covers both steps, so no late byte can land between them
                // and be counted as rewritten and left over at once.
                platform::Synchronized sync(*raf->getIoLock());
                // The stopped download's late bytes are skipped from now on.
                run.raf->commitAll(run.wanted);
                // With 0-199 wanted, 0-49 already committed and r being 100-149, the leftover is
                // 50-99 and 150-199. Bytes inside r are taken out because the new suspects decide
                // about them.
                util::RangeSet notRewritten = run.wanted.clone();
                notRewritten.remove(raf->getCommittedBytes());
                notRewritten.remove(range);
                leftover.add(notRewritten);
            }
            stop(run);
        }
        // Only an exact match survives. A scheduler for 0-149 is dropped when 100-199 is reported,
        // and its unfinished bytes below 100 live on in leftover.
        if (s->getRange() == r) {
            scheduler = s;
        } else {
            schedulers_.erase(s->getRange());
            repairing_.store(schedulers_.size());
        }
    }
    // The same range again keeps its scheduler, so that no suspect set is
    // tried twice.
    if (!scheduler) {
        scheduler = std::make_shared<SuspectScheduler>(raf, r);
        schedulers_[r] = scheduler;
        repairing_.store(schedulers_.size());
    }

    std::optional<std::vector<std::string>> suspects;
    try {
        suspects = scheduler->getNextSuspects();
    } catch (const platform::IllegalStateException& e) {
        // Nobody can be suspected (the bytes were there before the download
        // began, say): the range cannot be repaired.
        LOG4CXX_WARN(logger(), "Cannot repair " << r.toString() << ": " << platform::describe(e));
        fail(std::current_exception());
        return;
    }
    if (suspects) LOG4CXX_DEBUG(logger(), "suspects for " << r.toString() << ": " << listText(*suspects));
    // An absent and an empty result both mean that no suspects are left. lastFailure is null
    // unless downloadFailed led here, and fail accepts that.
    if (!suspects || suspects->empty()) {
        fail(std::move(lastFailure));
        return;
    }

    // Say r is 100-199, the suspects wrote 120-149 and 300-349, and 50-99 is left over. Then
    // suspectBytes is 120-149, 100-119 and 150-199 are trusted, and wanted becomes 50-99 and
    // 120-149.
    const util::RangeSet suspectBytes = raf->getRanges(*suspects).intersect(range);
    util::RangeSet wanted = suspectBytes.union_(leftover);
    {
        platform::Synchronized sync(*raf->getIoLock());
        // What no suspect wrote is trusted as it is and may be checked again.
        util::RangeSet trusted = range.clone();
        trusted.remove(suspectBytes);
        raf->commitAll(trusted);
        // Only unwritten bytes can be written again.
        wanted.remove(raf->getCommittedBytes());
    }
    // The scheduler stays registered without a run: another report of r moves it on to its next
    // suspects, and repaired removes it once r verifies.
    if (wanted.isEmpty()) {
        LOG4CXX_DEBUG(logger(), "nothing of " << r.toString() << " to fetch again");
        return;
    }

    const std::set<std::string> excluded(suspects->begin(), suspects->end());
    std::vector<std::shared_ptr<RangeSource>> sources;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied so that the lock is free while the download is set up. A source added later
        // reaches only later repairs.
        sources = rangeSources_;
    }
    auto self = shared_from_this();
    auto engine = std::make_shared<DownloadEngine>(context_, dispatch_);
    // Registered before go, so that a failure right at the start is not missed.
    dispatch_->addConnectListener(*engine, std::static_pointer_cast<event::ConnectListener>(self));
    dispatch_->addDownloadListener(*engine, std::static_pointer_cast<event::DownloadListener>(self));
    engine->setHeaderVerifier(hv);
    const Run run{engine, std::make_shared<io::ConstrainedRaf>(raf, nullptr, wanted), wanted};
    // Recorded before go because downloadFailed finds the range to continue by searching runs_. If
    // the start throws, the entry remains and startClosing can still stop the engine.
    runs_[scheduler.get()] = run;
    try {
        // Matching is by URL text, so every listed source of a suspected URL is left out: with
        // sources at A, B and C and B suspected, the engine gets A and C.
        for (const auto& s : sources)
            if (!excluded.count(s->getUrl().toExternalForm())) engine->addRangeSource(s);
        auto manager = DownloadManager::create(dispatch_);
        {
            // Schedule and goal are set under one hold of the manager's lock, so other users of
            // that lock see both or neither.
            platform::Synchronized sync(manager->getLock());
            manager->schedule(wanted);
            manager->setGoal(wanted);
        }
        engine->go(run.raf, manager);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Could not start the repair of " << r.toString() << ": " << platform::describe(e));
        fail(std::current_exception());
    }
}

void RepairEngine::repaired(const util::Range& v) {
    checkDispatchThread();
    const auto raf = getRepairRaf();
    if (!raf) return;
    const util::RangeSet verifiedRange(v);
    for (const auto& s : schedulersRepairing(v)) {
        // Blame needs an exact match and a single suspect: with two suspects either may be at
        // fault, and a verified part says nothing about the rest of the range.
        if (s->getRange() == v) {
            const auto last = s->getLastSuspects();
            if (last.size() == 1) addCorruptSource(last.front());
        }
        auto it = runs_.find(s.get());
        // Only the overlap counts: a scheduler for 0-149 and a verified 100-249 give 100-149.
        const util::RangeSet verified = util::RangeSet(s->getRange()).intersect(verifiedRange);
        bool rewritten;
        {
            platform::Synchronized sync(*raf->getIoLock());
            // Marking the bytes in the run's own file makes its download skip them; marking them
            // in raf makes them count as written.
            if (it != runs_.end()) it->second.raf->commitAll(verified);
            raf->commitAll(verified);
            // If 0-149 was wanted and 0-49 and 100-149 are now committed, 50-99 remains and the
            // run goes on. Leftovers outside the scheduler's range count too. Without a run
            // nothing remains, and the scheduler is removed.
            util::RangeSet remaining = it != runs_.end() ? it->second.wanted.clone() : util::RangeSet();
            remaining.remove(raf->getCommittedBytes());
            rewritten = remaining.isEmpty();
        }
        // A repair whose range was verified only in part goes on for the
        // bytes it has not rewritten yet, rather than leaving them unwritten.
        if (!rewritten) continue;
        schedulers_.erase(s->getRange());
        repairing_.store(schedulers_.size());
        if (it != runs_.end()) {
            const Run run = it->second;
            runs_.erase(it);
            stop(run);
        }
    }
}

void RepairEngine::startClosing() {
    checkDispatchThread();
    // Set before any download is stopped, so that a repair call from here on starts nothing new.
    closing_ = true;
    // runs_ is emptied first, so the loop walks a local map that no event can change, and a second
    // call finds nothing to stop.
    auto runs = std::exchange(runs_, {});
    for (const auto& [s, run] : runs) stop(run);
}

// Waits for steps on the dispatch thread, which would never finish if it were called there. A
// second call returns at once, even while the first is still at work.
void RepairEngine::close() {
    util::Util::doAssert(!dispatch_->isDispatchThread(), "close() not allowed on dispatch thread.");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    auto self = shared_from_this();
    // A failed step is logged and not passed on, so that the remaining steps still run.
    auto onDispatch = [this](const char* step, util::InvokingDispatch::Task task) {
        try {
            dispatch_->invokeAndWait(std::move(task));
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "close() could not run " << step << ": " << platform::describe(e));
        }
    };
    onDispatch("startClosing", [self] { self->startClosing(); });
    std::vector<std::shared_ptr<DownloadEngine>> engines;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Read after startClosing was awaited, so the list already holds the runs it stopped.
        engines = closingDownloadEngines_;
    }
    for (const auto& engine : engines) {
        try {
            engine->close();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Closing a repair download failed: " << platform::describe(e));
        }
    }
    // A closed download fires nothing more; its registrations can go.
    onDispatch("removing the listeners", [self, engines] {
        for (const auto& engine : engines) {
            try {
                self->dispatch_->removeConnectListener(*engine,
                                                       std::static_pointer_cast<event::ConnectListener>(self));
                self->dispatch_->removeDownloadListener(*engine,
                                                        std::static_pointer_cast<event::DownloadListener>(self));
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Could not remove a listener: " << platform::describe(e));
            }
        }
    });
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared only after the removal step, since downloadFailed needs the list to recognise a
    // stopped download for as long as events can arrive.
    closingDownloadEngines_.clear();
}

// --- relays -----------------------------------------------------------------

void RepairEngine::connected(const event::ConnectEvent& e) {
    // An event keeps the source it was built with, so each relay builds a new one in place of the
    // repair download's, and otherwise passes on its values unchanged.
    dispatch_->fireConnected(std::make_shared<event::ConnectEvent>(
        std::static_pointer_cast<event::ConnectSource>(shared_from_this()), e.getURL(), e.getHeaders(),
        e.getConnectTime()));
}

void RepairEngine::connectFailed(const event::ConnectEvent& e) {
    dispatch_->fireConnectFailed(std::make_shared<event::ConnectEvent>(
        std::static_pointer_cast<event::ConnectSource>(shared_from_this()), e.getURL(), e.getHeaders(),
        e.getException()));
}

void RepairEngine::connectCanceled(const event::ConnectEvent& e) {
    dispatch_->fireConnectCanceled(std::make_shared<event::ConnectEvent>(
        std::static_pointer_cast<event::ConnectSource>(shared_from_this()), e.getURL(), e.getHeaders(),
        e.getException()));
}

void RepairEngine::connectStalled(const event::ConnectEvent& e) {
    dispatch_->fireConnectStalled(std::make_shared<event::ConnectEvent>(
        std::static_pointer_cast<event::ConnectSource>(shared_from_this()), e.getURL(), e.getHeaders(),
        e.getException()));
}

void RepairEngine::bytesReceived(const event::DownloadEvent& e) {
    dispatch_->fireBytesReceived(std::make_shared<event::DownloadEvent>(
        std::static_pointer_cast<event::DownloadSource>(shared_from_this()), e.getURL(), e.getHeaders(), e.getRange(),
        e.getContentRange()));
}

// Tells three cases apart by the failed engine's identity: a current run moves on to the next
// suspects, a stopped one is ignored, and anything else fails the download with its own exception.
void RepairEngine::downloadFailed(const event::DownloadEvent& e) {
    const void* failedEngine = event::EventSource::identityOf(e.getSource().get());
    for (const auto& [s, run] : runs_) {
        if (run.engine->identity() != failedEngine) continue;
        // No source was left for these suspects: the next suspect set gets
        // its turn, as when the range is reported corrupt again. The bytes
        // this download did not rewrite stay unwritten; the download fails
        // only once no suspects are left.
        const std::exception_ptr& error = e.getException();
        const util::Range range = s->getRange();
        LOG4CXX_WARN(logger(), "A repair download of " << range.toString() << " failed, trying the next suspects: "
                                                       << (error ? platform::describe(error) : std::string("none")));
        // The range goes back to where the verifier's report left it: the
        // bytes this attempt trusted or rewrote are taken back, so that the
        // next suspect set decides anew what is trusted and what is fetched.
        if (const auto raf = getRepairRaf()) {
            platform::Synchronized sync(*raf->getIoLock());
            // If 100-119 and 150-199 were trusted and 120-129 was rewritten, back is 100-129 and
            // 150-199. The intersection matters because unwrite throws for bytes that are not
            // written, here 130-149. It has to happen before repair, which fetches only
            // uncommitted bytes.
            const util::RangeSet back = raf->getCommittedBytes().intersect(util::RangeSet(range));
            for (const util::Range& b : back) raf->unwrite(b);
        }
        repair(range, error);
        // repair has erased this run's entry and may have added another, so the loop must not go
        // on.
        return;
    }
    {
        // A download that was told to stop may have failed just before.
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& engine : closingDownloadEngines_)
            if (engine->identity() == failedEngine) return;
    }
    if (failed_) return;
    failed_ = true;
    dispatch_->fireDownloadFailed(std::make_shared<event::DownloadEvent>(
        std::static_pointer_cast<event::DownloadSource>(shared_from_this()), std::nullopt, nullptr,
        e.getException()));
}

// Completion does not end a repair: the run stays until repaired sees its bytes committed or a new
// report replaces it.
void RepairEngine::downloadCompleted(const event::DownloadEvent&) {}

void RepairEngine::downloadCanceled(const event::DownloadEvent&) {}

// A stall is not treated as a failure, so the run keeps its current suspects.
void RepairEngine::downloadStalled(const event::DownloadEvent&) {}

}  // namespace kelvra
