/*
 * Runs one download by wiring an engine, a range manager, a content verifier and, when needed, a
 * repair engine together through event listeners. Control starts in download, which registers the
 * listeners, stacks the repair file over the given file, starts the verifier and then the engine;
 * verified and corrupt ranges come back from the verifier and are passed on to the repair engine.
 * Work for the engines goes through post, which runs it on the internal dispatch thread and waits.
 * Every end, whichever side reports it, passes through relayEnd, where the atomic state lets just
 * the first one reach the client.
 */
#include "kelvra/DefaultKelvraDownloader.h"

#include "io/ChainableRaf.h"
#include "io/CommitRaf.h"
#include "io/ConstrainedRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/HttpRangeSource.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeSource.h"
#include "kelvra/RepairEngine.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "kelvra/event/MetadataDiscoverySource.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/verifier/ContentVerifier.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/URL.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    // A function-local static is built once, on first use, even with several threads calling, and
    // lives on afterwards, so handing out a reference is sound.
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.kelvra.DefaultKelvraDownloader");
    return log;
}


}  // namespace

// The checks come before anything is built, so a missing argument leaves no half-made downloader
// and no listener behind. Registration waits until the shared pointer exists, because a listener
// must be handed over as one and the constructor cannot yet provide it.
std::shared_ptr<DefaultKelvraDownloader> DefaultKelvraDownloader::create(
    std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> clientDispatch,
    const std::shared_ptr<event::DownloadSource>& asDownload, const std::shared_ptr<event::ConnectSource>& asConnect,
    const std::shared_ptr<event::VerificationSource>& asVerification, std::shared_ptr<KelvraDispatch> internalDispatch) {
    if (!context) throw platform::NullPointerException("context");
    if (!clientDispatch) throw platform::NullPointerException("clientDispatch");
    if (!asDownload || !asConnect || !asVerification) throw platform::NullPointerException("eventSource");
    if (!internalDispatch) throw platform::NullPointerException("dispatch");
    std::shared_ptr<DefaultKelvraDownloader> d(
        new DefaultKelvraDownloader(std::move(context), std::move(clientDispatch), std::move(internalDispatch)));
    d->downloadSource_ = asDownload;
    d->connectSource_ = asConnect;
    d->verificationSource_ = asVerification;
    d->clientDispatch_->addVerificationListener(*asVerification, d);
    // Remembered so that removeClientListeners takes the verification listener off once and not
    // again.
    d->clientListenersAdded_ = true;
    return d;
}

// The body works with context_ and dispatch_, not with the parameters of like meaning, since those
// have been moved from by then.
DefaultKelvraDownloader::DefaultKelvraDownloader(std::shared_ptr<KelvraContext> context,
                                                 std::shared_ptr<KelvraDispatch> clientDispatch,
                                                 std::shared_ptr<KelvraDispatch> internalDispatch)
    : repairEngineFactory_([](const std::shared_ptr<KelvraContext>& c, const std::shared_ptr<KelvraDispatch>& d) {
          // Inside this class the plain name RepairEngine is the alias for the
          // DownloaderRepairEngine interface; the qualified name picks the concrete class.
          return std::static_pointer_cast<RepairEngine>(std::make_shared<kelvra::RepairEngine>(c, d));
      }),
      context_(std::move(context)), clientDispatch_(std::move(clientDispatch)), dispatch_(std::move(internalDispatch)) {
    engine_ = std::make_shared<DownloadEngine>(context_, dispatch_);
    downloadManager_ = DownloadManager::create(dispatch_);
}

DefaultKelvraDownloader::~DefaultKelvraDownloader() = default;

// The engine receives the header verifier in a step of download, so a verifier set after that no
// longer reaches the engine, only a repair engine that is still to be made.
void DefaultKelvraDownloader::setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv) {
    platform::Synchronized sync(lock_);
    hv_ = std::move(hv);
}

void DefaultKelvraDownloader::setContentVerifier(std::shared_ptr<verifier::ContentVerifier> cv) {
    platform::Synchronized sync(lock_);
    cv_ = std::move(cv);
}

// Matters only until the repair engine exists: makeRepairEngine returns early once there is one
// and does not replace it.
void DefaultKelvraDownloader::setRepairEngineFactory(RepairEngineFactory factory) {
    platform::Synchronized sync(lock_);
    repairEngineFactory_ = std::move(factory);
}

std::shared_ptr<verifier::HeaderVerifier> DefaultKelvraDownloader::getHeaderVerifier() const {
    platform::Synchronized sync(lock_);
    return hv_;
}

std::shared_ptr<verifier::ContentVerifier> DefaultKelvraDownloader::getContentVerifier() const {
    platform::Synchronized sync(lock_);
    return cv_;
}

std::shared_ptr<DefaultKelvraDownloader::RepairEngine> DefaultKelvraDownloader::getRepairEngine() const {
    platform::Synchronized sync(lock_);
    return repairEngine_;
}

std::shared_ptr<RepairRaf> DefaultKelvraDownloader::getRepairRaf() const {
    platform::Synchronized sync(lock_);
    return repairRaf_;
}

// Returns an empty set both when nothing was ever recorded and when the recorded ranges have been
// handed to the repair engine.
util::RangeSet DefaultKelvraDownloader::getCorrupted() const {
    platform::Synchronized sync(lock_);
    return corrupted_ ? *corrupted_ : util::RangeSet();
}

// The step is wrapped so that its progress and its error land in a shared Outcome. Without an
// interrupt, invokeAndWait returns after the step and the error, if there is one, is rethrown at
// the bottom. With an interrupt, the Outcome decides: a finished step counts as a normal end, a
// GO_ON step is left to run by itself, and an ABANDON step is either stopped before it begins or
// waited for.
bool DefaultKelvraDownloader::post(const std::shared_ptr<KelvraDispatch>& dispatch, const std::function<void()>& step,
                                   const char* interruptedMessage, Interrupted onInterrupt) {
    // Shared with the task: after an interrupted wait the step may still run
    // later, when this frame is gone. Its error then has nobody to take it
    // and is logged.
    struct Outcome {
        // Guards all the fields below; the dispatch thread and the waiting thread both read and
        // write them.
        std::mutex mutex;
        std::condition_variable ended;
        bool begun = false;
        bool finished = false;
        bool abandoned = false;  // the step must not run any more
        bool orphaned = false;   // nobody waits for the step any more
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    // Copied into a string for the wrapped step, which may log after the caller has returned; a
    // null message gets a neutral text.
    const std::string what = interruptedMessage ? interruptedMessage : "a posted step";
    try {
        dispatch->invokeAndWait([step, outcome, what] {
            {
                // Checking abandoned and setting begun under one lock settles the race with an
                // interrupted waiter: either it sees begun and waits, or it sets abandoned first
                // and the step never runs.
                std::lock_guard<std::mutex> guard(outcome->mutex);
                if (outcome->abandoned) return;
                outcome->begun = true;
            }
            // Whatever the step throws is caught, so that finished is set and the waiter is woken
            // in every case; a throw past this point would leave an ABANDON waiter blocked on the
            // condition. The mutex is not held while the step runs.
            std::exception_ptr failure;
            try {
                step();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(outcome->mutex);
            outcome->failure = failure;
            outcome->finished = true;
            outcome->ended.notify_all();
            // An error is logged here only when the waiter has gone; otherwise the waiter rethrows
            // it and a log entry would report it twice.
            if (failure && outcome->orphaned)
                LOG4CXX_WARN(logger(), "Step failed after its wait was interrupted (" << what
                                                                                     << "): " << platform::describe(failure));
        });
    } catch (const platform::InterruptedException& e) {
        std::unique_lock<std::mutex> guard(outcome->mutex);
        // Suppose the interrupt arrives while the step is running. With GO_ON, orphaned is set and
        // false is returned at once. With ABANDON, begun is true, so the branch is skipped and the
        // wait below runs to the end of the step. Had the step not begun, ABANDON would set
        // abandoned and return false.
        if (!outcome->finished) {
            if (onInterrupt == Interrupted::GO_ON || !outcome->begun) {
                if (onInterrupt == Interrupted::GO_ON) {
                    outcome->orphaned = true;
                } else {
                    outcome->abandoned = true;
                }
                // Released before logging, so that the dispatch thread is not held up on the mutex
                // meanwhile.
                guard.unlock();
                if (interruptedMessage) LOG4CXX_WARN(logger(), interruptedMessage << ": " << platform::describe(e));
                return false;
            }
            // Already running on the dispatch thread: it ends soon, and its
            // outcome is the caller's.
            outcome->ended.wait(guard, [&] { return outcome->finished; });
        }
        // The step ran to its end; the interrupt the wait took stays the
        // thread's.
        platform::ThreadState::current()->interrupt();
    }
    // Reached when the step has run to its end, with or without an interrupt, so failure is final
    // here.
    std::lock_guard<std::mutex> guard(outcome->mutex);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return true;
}

// Retries until this call moves the state or finds it already moved. A failed exchange reloads s,
// so a change from VIRGIN to STARTED in between just costs another round, as does a spurious
// failure of the weak form. If two threads race from STARTED, one exchange succeeds and returns
// true; the other reloads s as DONE and returns false.
bool DefaultKelvraDownloader::finish() {
    int32_t s = state_.load();
    while (s != DONE) {
        if (state_.compare_exchange_weak(s, DONE)) return true;
    }
    return false;
}

// On a downloader that has already ended this returns quietly, even before raf is checked.
// Otherwise the order is fixed: choose the verifiers, hand the header verifier to the engine,
// register listeners, build the file stack, start the verifier and last start the engine, so that
// no byte arrives before there is someone to account for it.
void DefaultKelvraDownloader::download(std::shared_ptr<io::PrivilegedReaderCommittableRaf> raf) {
    if (state_.load() == DONE) return;
    if (!raf) throw platform::NullPointerException("raf");
    std::shared_ptr<verifier::HeaderVerifier> hv;
    std::shared_ptr<verifier::ContentVerifier> cv;
    {
        platform::Synchronized sync(lock_);
        if (!hv_) throw platform::IllegalStateException("HeaderVerifier isn't set");
        // Doing without a content verifier is allowed only while the size is unknown. With a
        // header verifier reporting -1, both verifiers are replaced: the simple one keeps the
        // authority and the no-op one takes the content side. With a reported size of 0 or 5000
        // the call fails, and hv_ and cv_ stay as they were.
        if (!cv_) {
            if (hv_->getFileSize() >= 0)
                throw platform::IllegalStateException(
                    "ContentVerifier must be set when HeaderVerifier has known file size.");
            hv_ = std::make_shared<verifier::SimpleHeaderVerifier>(hv_->getAuthority());
            cv_ = std::make_shared<verifier::NopVerifier>();
        }
        // Local copies let the rest of the method run without lock_, which must not be held while
        // a step is awaited.
        hv = hv_;
        cv = cv_;
    }
    // Captured by the posted steps, so the downloader stays alive for as long as one of them is
    // queued or running.
    auto self = shared_from_this();

    // An interrupted start fails: nothing was registered or started yet.
    if (!post(dispatch_, [self, hv] { self->engine_->setHeaderVerifier(hv); }, "setVerifier() interrupted",
              Interrupted::ABANDON))
        throw platform::InterruptedIOException("setVerifier() interrupted");

    // The downloader hears the engine's end before the verifier does, so the
    // engine's own end (a cancel stays a cancel) is the one relayed; the
    // verifier's end, fired in answer on another thread, then finds it DONE.
    dispatch_->addConnectListener(*engine_, std::static_pointer_cast<event::ConnectListener>(self));
    dispatch_->addDownloadListener(*engine_, std::static_pointer_cast<event::DownloadListener>(self));
    {
        platform::Synchronized sync(lock_);
        dispatchListenersAdded_ = true;
    }
    // Listening is optional for a verifier: it is registered for just those event kinds whose
    // interface it implements.
    if (auto asListener = std::dynamic_pointer_cast<event::DownloadListener>(cv))
        dispatch_->addDownloadListener(*engine_, asListener);
    if (auto asListener = std::dynamic_pointer_cast<event::MetadataDiscoveryListener>(cv))
        dispatch_->addMetadataDiscoveryListener(*downloadManager_, asListener);
    dispatch_->addMetadataDiscoveryListener(*downloadManager_,
                                            std::static_pointer_cast<event::MetadataDiscoveryListener>(self));
    // Some verifiers also discover metadata themselves. Their events come over the client
    // dispatch, unlike those of the download manager, and the flag lets removeClientListeners undo
    // exactly this registration.
    if (auto asSource = std::dynamic_pointer_cast<event::MetadataDiscoverySource>(cv)) {
        clientDispatch_->addMetadataDiscoveryListener(*asSource,
                                                      std::static_pointer_cast<event::MetadataDiscoveryListener>(self));
        platform::Synchronized sync(lock_);
        cvMetadataListenerAdded_ = true;
    }

    // An exchange, not a plain store: the listeners are already in place, so an end may have been
    // relayed by now, and overwriting DONE with STARTED would let a second end through to the
    // client.
    int32_t expected = VIRGIN;
    state_.compare_exchange_strong(expected, STARTED);

    auto digest = cv->getDigestRaf();
    const util::RangeSet committed = raf->getCommittedBytes();
    // The digest file joins the chain of the target file so that it can take part in its writes.
    // Ranges committed before this moment never passed through the link, so they are handed to it
    // separately; for a fresh file the set is empty and nothing is handed over.
    if (digest) {
        if (auto chain = std::dynamic_pointer_cast<io::ChainableRaf>(raf)) {
            chain->insertLink(digest);
        } else {
            LOG4CXX_ERROR(logger(), "Raf passed to download must be an instance of ChainableRaf in order for digest raf "
                                        << digest->toString() << " to be utilized");
        }
        if (auto commitDigest = std::dynamic_pointer_cast<io::CommitRaf>(digest)) {
            if (!committed.isEmpty()) commitDigest->commit(committed);
        }
    }

    // Reads the goal under the manager's lock and falls back to a range starting at 0 while no
    // goal is set. The lambda captures this without ownership, which is enough because it is
    // called only within this method.
    auto goalNow = [this] {
        platform::Synchronized sync(downloadManager_->getLock());
        return downloadManager_->getGoal().value_or(util::RangeSet(util::Range(int64_t{0}, true)));
    };
    // The repair file gets its own copy of the committed set, and the engine's constrained file
    // below gets another, so neither changes the other's bookkeeping.
    auto repair = std::make_shared<RepairRaf>(raf, std::make_shared<util::RangeSet>(committed), goalNow());
    {
        // From here on makeRepairEngine can succeed, since a missing repair file is one of the
        // conditions that make it return early.
        platform::Synchronized sync(lock_);
        repairRaf_ = repair;
    }

    // The verifier is given its dispatch, event source, file, goal and key before
    // startVerification, so it does not begin with part of its setup absent. The goal is read
    // anew, which picks up a setGoal made since the repair file was built.
    cv->setDispatch(clientDispatch_);
    cv->setEventSource(verificationSource_.lock());
    cv->setRepairRaf(repair);
    cv->setGoal(goalNow());
    cv->setPrivilegedReaderKey(raf->getKey());
    cv->startVerification();

    const bool went = post(
        dispatch_,
        [self, repair, committed] {
            // The repair engine needs the repair file, so it can only be made
            // once that exists; with the size known from the start it exists
            // from here on. Made in this step rather than a step of its own:
            // each wait for the dispatch thread costs it a wake-up.
            self->makeRepairEngine();
            // Read once more on the dispatch thread, right before the start, since the client may
            // have changed the goal while this step was queued.
            util::RangeSet goal;
            {
                platform::Synchronized sync(self->downloadManager_->getLock());
                goal = self->downloadManager_->getGoal().value_or(util::RangeSet(util::Range(int64_t{0}, true)));
            }
            self->engine_->go(
                std::make_shared<io::ConstrainedRaf>(repair, std::make_shared<util::RangeSet>(committed), goal),
                self->downloadManager_);
        },
        "go() interrupted", Interrupted::ABANDON);
    // The engine will not start now: the start fails. What was set up is
    // ended by close, like the rest of a download that never ran.
    if (!went) throw platform::InterruptedIOException("go() interrupted");
}

// Ignored quietly once the download has ended. The source is bound to the internal dispatch and
// listed before the step is posted; a repair engine made in between therefore already finds it in
// rangeSources_. If the wait is interrupted the step still runs later, so the source is added all
// the same.
void DefaultKelvraDownloader::addSource(std::shared_ptr<RangeSource> source) {
    if (state_.load() == DONE) return;
    if (!source) throw platform::NullPointerException("source");
    source->setDispatch(dispatch_);
    {
        platform::Synchronized sync(lock_);
        rangeSources_.push_back(source);
    }
    auto self = shared_from_this();
    post(dispatch_,
         [self, source] {
             self->engine_->addRangeSource(source);
             std::shared_ptr<RepairEngine> repair;
             {
                 platform::Synchronized sync(self->lock_);
                 repair = self->repairEngine_;
             }
             // A repair engine made after the source was listed has taken it already.
             if (repair && std::find(self->repairSources_.begin(), self->repairSources_.end(), source) ==
                               self->repairSources_.end()) {
                 self->repairSources_.push_back(source);
                 repair->addRangeSource(source);
             }
         },
         "addRangeSource() interrupted");
}

void DefaultKelvraDownloader::addSource(const platform::URL& url) {
    // Checked here too, so that no HTTP source is created for a download that has ended.
    if (state_.load() == DONE) return;
    addSource(std::static_pointer_cast<RangeSource>(HttpRangeSource::create(url, context_)));
}

// The verifier is fetched before the manager's lock is taken, because getContentVerifier takes
// lock_ and the lock order is downloader first, manager second. Once the current goal has been
// received in full, a new one is ignored: with 0-99 as the goal and all of it received, asking for
// 0-199 changes nothing. Manager and verifier are updated under one lock, so concurrent calls
// cannot leave them with different goals.
void DefaultKelvraDownloader::setGoal(const util::RangeSet& goal) {
    std::shared_ptr<verifier::ContentVerifier> cv = getContentVerifier();
    platform::Synchronized sync(downloadManager_->getLock());
    const auto current = downloadManager_->getGoal();
    if (current && downloadManager_->isReceived(*current)) return;
    downloadManager_->setGoal(goal);
    if (cv) cv->setGoal(goal);
}

// The argument only serves as a gate, with -1 meaning unknown; the header verifier must know the
// size as well. The conditions are tested here to spare a needless step and again in
// makeRepairEngine, since they may change once the lock is released.
void DefaultKelvraDownloader::setRepairEngine(int64_t fileSize) {
    if (fileSize == -1) return;
    {
        platform::Synchronized sync(lock_);
        if (repairEngine_ || !hv_ || hv_->getFileSize() == -1 || !repairEngineFactory_ || !repairRaf_) return;
    }
    auto self = shared_from_this();
    // Made on the internal dispatch thread, where the sources are handed to
    // it, so that it is ordered with the AddSourceSteps. When the caller is
    // that thread (fileSizeDiscovered) the step runs at once.
    post(dispatch_, [self] { self->makeRepairEngine(); }, "bytesCorrupted() interrupted");
}

void DefaultKelvraDownloader::makeRepairEngine() {
    std::shared_ptr<RepairEngine> repair;
    std::vector<std::shared_ptr<RangeSource>> sources;
    util::RangeSet replay;
    {
        platform::Synchronized sync(lock_);
        if (repairEngine_ || !hv_ || hv_->getFileSize() == -1 || !repairEngineFactory_ || !repairRaf_) return;
        // The factory is called with lock_ held, so it must not wait for another thread that needs
        // this lock. Returning null is allowed and leaves the recorded ranges in place.
        repair = repairEngineFactory_(context_, dispatch_);
        if (!repair) return;
        // Configured before it is stored in repairEngine_, so other threads never get an engine
        // that lacks its verifier or its file.
        repair->setHeaderVerifier(hv_);
        repair->setRepairRaf(repairRaf_);
        // Copied under the same lock that publishes the engine. A source listed earlier is in the
        // copy; one listed later has its own step still to run on this thread, which will then see
        // the engine.
        sources = rangeSources_;
        repairEngine_ = repair;
        // Taken with the engine's publication, so a concurrent
        // bytesCorrupted either records here or repairs directly.
        if (corrupted_) {
            replay = *corrupted_;
            // Clearing empties the set but leaves the optional filled, which is why
            // fileSizeDiscovered tests for emptiness too.
            corrupted_->clear();
        }
    }
    // Listeners are attached before sources and repairs are handed over, so events caused by those
    // calls are heard.
    dispatch_->addConnectListener(*repair, std::static_pointer_cast<event::ConnectListener>(shared_from_this()));
    dispatch_->addDownloadListener(*repair, std::static_pointer_cast<event::DownloadListener>(shared_from_this()));
    for (auto& s : sources) {
        repairSources_.push_back(s);
        repair->addRangeSource(s);
    }
    // Each range is tried by itself: if 100-199 and 400-499 were recorded and the first one
    // throws, that is logged and the second is still repaired.
    for (const auto& r : replay) {
        try {
            repair->repair(r);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "bytesCorrupted() interrupted: " << platform::describe(e));
        }
    }
}

// Shuts the parts down in order: producers first, then the dispatch listeners, then the end event
// if none was sent, then the client listeners and the verifier. It has to wait for steps on both
// dispatch threads, so it refuses to run on either. On the internal thread, for instance, it could
// wait for the client thread while that one waits in bytesVerified for the internal thread.
void DefaultKelvraDownloader::close() {
    if (dispatch_->isDispatchThread() || clientDispatch_->isDispatchThread())
        throw platform::IllegalStateException("close() cannot be called on a dispatch thread");
    std::shared_ptr<RepairEngine> repair;
    std::vector<std::shared_ptr<RangeSource>> sources;
    std::shared_ptr<verifier::ContentVerifier> cv;
    {
        platform::Synchronized sync(lock_);
        // A repeated call returns at once, even if the first one is still at work.
        if (closed_) return;
        closed_ = true;
        repair = repairEngine_;
        sources = rangeSources_;
        cv = cv_;
    }
    std::exception_ptr first;
    // Lets every later part be closed although an earlier one failed. Each error is logged, and
    // the first is rethrown at the end.
    auto attempt = [&first](const std::function<void()>& body) {
        try {
            body();
        } catch (...) {
            LOG4CXX_WARN(logger(), "close: " << platform::describe(std::current_exception()));
            if (!first) first = std::current_exception();
        }
    };
    if (repair) attempt([&] { repair->close(); });
    attempt([&] { engine_->close(); });
    for (auto& s : sources) attempt([&] { s->close(); });
    auto self = shared_from_this();
    attempt([&] { post(dispatch_, [self] { self->removeDispatchListeners(); }, "RemoveListenersStep interrupted"); });
    // Once the engine has received everything it fires no end of its own at
    // close, yet the verifier (and a repair in flight) has not ended the
    // download either; left open, the client would wait for an end for ever.
    // The step above has delivered every end the engine and the repair
    // engine fired before, so only a download nobody ended is canceled here.
    attempt([&] { relayEnd("downloadCanceled", nullptr); });
    attempt([&] {
        post(clientDispatch_, [self] { self->removeClientListeners(); }, "RemoveClientListenersStep interrupted");
    });
    // Closed last, when this downloader no longer listens to it and the end has already been
    // relayed.
    if (cv) attempt([&] { cv->close(); });
    if (first) std::rethrow_exception(first);
}

void DefaultKelvraDownloader::removeDispatchListeners() {
    if (!dispatch_->isDispatchThread()) throw platform::IllegalStateException("Dispatch thread required");
    std::shared_ptr<RepairEngine> repair;
    std::shared_ptr<verifier::ContentVerifier> cv;
    bool added;
    {
        platform::Synchronized sync(lock_);
        repair = repairEngine_;
        cv = cv_;
        added = dispatchListenersAdded_;
        dispatchListenersAdded_ = false;
    }
    // Only what download() registered: a downloader that never started has
    // nothing to take off.
    if (added) {
        dispatch_->removeConnectListener(*engine_, std::static_pointer_cast<event::ConnectListener>(shared_from_this()));
        dispatch_->removeDownloadListener(*engine_,
                                          std::static_pointer_cast<event::DownloadListener>(shared_from_this()));
    }
    // Independent of the flag, because makeRepairEngine registers these listeners itself and not
    // download.
    if (repair) {
        dispatch_->removeConnectListener(*repair, std::static_pointer_cast<event::ConnectListener>(shared_from_this()));
        dispatch_->removeDownloadListener(*repair,
                                          std::static_pointer_cast<event::DownloadListener>(shared_from_this()));
    }
    if (added) {
        if (auto asListener = std::dynamic_pointer_cast<event::DownloadListener>(cv))
            dispatch_->removeDownloadListener(*engine_, asListener);
        dispatch_->removeMetadataDiscoveryListener(
            *downloadManager_, std::static_pointer_cast<event::MetadataDiscoveryListener>(shared_from_this()));
        if (auto asListener = std::dynamic_pointer_cast<event::MetadataDiscoveryListener>(cv))
            dispatch_->removeMetadataDiscoveryListener(*downloadManager_, asListener);
    }
}

// Runs on the client dispatch thread, so it cannot overlap with an event being delivered there.
// The verification listener is filed under the client's event source; if that has expired there is
// no key to remove it by, and the step is skipped.
void DefaultKelvraDownloader::removeClientListeners() {
    std::shared_ptr<verifier::ContentVerifier> cv;
    bool listeners;
    bool cvListener;
    {
        platform::Synchronized sync(lock_);
        cv = cv_;
        listeners = clientListenersAdded_;
        cvListener = cvMetadataListenerAdded_;
        clientListenersAdded_ = cvMetadataListenerAdded_ = false;
    }
    auto source = verificationSource_.lock();
    if (listeners && source) clientDispatch_->removeVerificationListener(*source, shared_from_this());
    if (cvListener) {
        if (auto asSource = std::dynamic_pointer_cast<event::MetadataDiscoverySource>(cv))
            clientDispatch_->removeMetadataDiscoveryListener(
                *asSource, std::static_pointer_cast<event::MetadataDiscoveryListener>(shared_from_this()));
    }
}

// --- relays -----------------------------------------------------------------

void DefaultKelvraDownloader::relayEnd(const std::string& name, std::exception_ptr error) {
    // The state is claimed before the source is looked up, so the download counts as ended even if
    // the client has gone and nobody is told. An unrecognised name is treated as a cancel.
    if (!finish()) return;
    auto source = downloadSource_.lock();
    if (!source) return;
    auto e = std::make_shared<event::DownloadEvent>(source, std::nullopt, nullptr, error);
    if (name == "downloadCompleted") {
        clientDispatch_->fireDownloadCompleted(std::make_shared<event::DownloadEvent>(source, std::nullopt, nullptr));
    } else if (name == "downloadFailed") {
        clientDispatch_->fireDownloadFailed(e);
    } else {
        clientDispatch_->fireDownloadCanceled(e);
    }
}

// Tells a running repair which ranges now check out. Without a range, after the end, or with no
// repair under way there is nothing to tell, and the cost of a posted step is saved.
void DefaultKelvraDownloader::bytesVerified(const event::VerificationEvent& e) {
    if (state_.load() == DONE || !e.getRange()) return;
    auto repair = getRepairEngine();
    // A repair starts on this same thread (bytesCorrupted waits for it), so a
    // repair that a verified range could finish is always seen here.
    if (!repair || !repair->isRepairing()) return;
    // Copied because the event is only borrowed: after an interrupted wait the step may run when
    // the event no longer exists.
    const util::Range r = *e.getRange();
    post(dispatch_, [repair, r] { repair->repaired(r); }, "bytesVerified interrupted");
}

// Repairs the range, or records it while no repair engine can be made. If 100-199 is found corrupt
// with the size still unknown, it goes into corrupted_; when fileSizeDiscovered later reports 5000
// and the header verifier knows the size too, makeRepairEngine replays it.
void DefaultKelvraDownloader::bytesCorrupted(const event::VerificationEvent& e) {
    if (!e.getRange()) return;
    if (!getRepairEngine()) {
        auto hv = getHeaderVerifier();
        if (hv) setRepairEngine(hv->getFileSize());
    }
    std::shared_ptr<RepairEngine> repair;
    {
        // Looked up again under the lock that also guards the replay in makeRepairEngine, so a
        // range is either recorded before the engine takes the set or sent to the engine directly,
        // and is not lost in between.
        platform::Synchronized sync(lock_);
        if (!repairEngine_) {
            if (!corrupted_) corrupted_.emplace();
            corrupted_->add(*e.getRange());
            return;
        }
        repair = repairEngine_;
    }
    const util::Range r = *e.getRange();
    post(dispatch_, [repair, r] { repair->repair(r); }, "bytesCorrupted() interrupted");
}

// This, and not the engine's own completion, is what the client sees as success.
void DefaultKelvraDownloader::verificationCompleted(const event::VerificationEvent&) {
    relayEnd("downloadCompleted", nullptr);
}

void DefaultKelvraDownloader::verificationFailed(const event::VerificationEvent& e) {
    relayEnd("downloadFailed", e.getException());
}

// A cancel by the verifier reaches the client as a failure, unless an earlier end, such as the
// engine's own cancel, has already been relayed.
void DefaultKelvraDownloader::verificationCanceled(const event::VerificationEvent& e) {
    relayEnd("downloadFailed", e.getException());
}

// A stall is not an end, so the state is left alone and the client hears nothing of it.
void DefaultKelvraDownloader::verificationStalled(const event::VerificationEvent&) {}

// Progress and connect events are relayed only when a listener of the
// client's wants them: most downloads have none for bytesReceived, which
// comes many times per request.
void DefaultKelvraDownloader::bytesReceived(const event::DownloadEvent& e) {
    // The event is rebuilt with the client as its source, because the client's listeners are
    // registered under that source and not under the engine. An expired source means the client is
    // gone and the event is dropped.
    auto source = downloadSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "bytesReceived")) return;
    clientDispatch_->fireBytesReceivedProgress(std::make_shared<event::DownloadEvent>(
        source, e.getURL(), e.getHeaders(), e.getRange(), e.getContentRange()));
}

// Ignored on purpose of the flow: received bytes may still be unverified or under repair, so
// completion waits for verificationCompleted.
void DefaultKelvraDownloader::downloadCompleted(const event::DownloadEvent&) {}

// Heard from the engine and the repair engine alike; a failure of either ends the download.
void DefaultKelvraDownloader::downloadFailed(const event::DownloadEvent& e) {
    relayEnd("downloadFailed", e.getException());
}

void DefaultKelvraDownloader::downloadCanceled(const event::DownloadEvent& e) {
    relayEnd("downloadCanceled", e.getException());
}

void DefaultKelvraDownloader::downloadStalled(const event::DownloadEvent& e) {
    auto source = downloadSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "downloadStalled")) return;
    clientDispatch_->fireDownloadStalled(std::make_shared<event::DownloadEvent>(source, e.getURL(), e.getHeaders(),
                                                                                e.getRange(), e.getContentRange()));
}

// Connect events, here and below, never touch the state: one failed connection does not by itself
// end the download.
void DefaultKelvraDownloader::connected(const event::ConnectEvent& e) {
    auto source = connectSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "connected")) return;
    clientDispatch_->fireConnected(
        std::make_shared<event::ConnectEvent>(source, e.getURL(), e.getHeaders(), e.getConnectTime()));
}

void DefaultKelvraDownloader::connectFailed(const event::ConnectEvent& e) {
    auto source = connectSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "connectFailed")) return;
    clientDispatch_->fireConnectFailed(
        std::make_shared<event::ConnectEvent>(source, e.getURL(), e.getHeaders(), e.getException()));
}

void DefaultKelvraDownloader::connectCanceled(const event::ConnectEvent& e) {
    auto source = connectSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "connectCanceled")) return;
    clientDispatch_->fireConnectCanceled(
        std::make_shared<event::ConnectEvent>(source, e.getURL(), e.getHeaders(), e.getException()));
}

// The event of the connect watchdog arrives here with neither headers nor an exception, and these
// empty values are passed on.
void DefaultKelvraDownloader::connectStalled(const event::ConnectEvent& e) {
    auto source = connectSource_.lock();
    if (!source || !clientDispatch_->hasListeners(*source, "connectStalled")) return;
    clientDispatch_->fireConnectStalled(
        std::make_shared<event::ConnectEvent>(source, e.getURL(), e.getHeaders(), e.getException()));
}

// Acts only when corrupt ranges are waiting. Otherwise the repair engine is made in the go step of
// download or on the first corrupt range. The lock is released first, since setRepairEngine posts
// a step and waits for it.
void DefaultKelvraDownloader::fileSizeDiscovered(const event::MetadataDiscoveryEvent& e) {
    bool pending;
    {
        platform::Synchronized sync(lock_);
        pending = corrupted_ && !corrupted_->isEmpty();
    }
    if (pending) setRepairEngine(e.getFileSize());
}

// May be called on the client thread when the verifier is the source, hence the posted step. The
// null message keeps an interrupted wait out of the log; the step still runs later.
void DefaultKelvraDownloader::verificationMetadataMatchesAuthority(const event::MetadataDiscoveryEvent&) {
    auto self = shared_from_this();
    post(dispatch_, [self] { self->engine_->scheduleNonAuthoritativeSources(); }, nullptr);
}

}  // namespace kelvra
