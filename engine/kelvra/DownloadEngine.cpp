#include "kelvra/DownloadEngine.h"

#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeScheduler.h"
#include "kelvra/RangeSource.h"
#include "kelvra/StreamingScheduler.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/PropertyChangeEvent.h"
#include "kelvra/event/ScheduleListener.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"
#include "util/Util.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <mutex>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.DownloadEngine");
    return log;
}

constexpr const char* DISPATCH_THREAD_ONLY = "Invocations only allowed on dispatch thread.";

std::string textOf(const std::exception_ptr& e) {
    if (!e) return "null";
    try {
        std::rethrow_exception(e);
    } catch (const platform::Throwable& t) {
        return t.toString();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

const void* keyOf(const event::EventSource* source) { return event::EventSource::identityOf(source); }

template <typename T>
void eraseAll(std::vector<std::shared_ptr<T>>& v, const T* item) {
    v.erase(std::remove_if(v.begin(), v.end(), [item](const std::shared_ptr<T>& p) { return p.get() == item; }),
            v.end());
}

}  // namespace

// Every schedule event means the wanted bytes changed: fill the slots again.
// The engine holds its listener, the listener only points back: an engine
// that nothing else holds any more goes away with its registration, also
// when close was never called.
class DownloadEngine::ScheduleListener : public event::ScheduleListener {
public:
    explicit ScheduleListener(std::weak_ptr<DownloadEngine> engine) : engine_(std::move(engine)) {}
    void flowScheduled(const event::ScheduleEvent&) override { requestScheduling(); }
    void goalChanged(const event::ScheduleEvent&) override { requestScheduling(); }
    void goalMet(const event::ScheduleEvent&) override { requestScheduling(); }

private:
    void requestScheduling() {
        if (auto engine = engine_.lock()) engine->requestScheduling();
    }
    std::weak_ptr<DownloadEngine> engine_;
};

DownloadEngine::DownloadEngine(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch)
    : context_(std::move(context)), dispatch_(std::move(dispatch)) {
    if (!context_) throw platform::NullPointerException("context");
    if (!dispatch_) throw platform::NullPointerException("dispatch");
}

DownloadEngine::~DownloadEngine() = default;

void DownloadEngine::checkDispatchThread() const {
    if (!dispatch_->isDispatchThread()) util::Util::doAssert(false, DISPATCH_THREAD_ONLY);
}

int32_t DownloadEngine::getState() const { return state_.load(); }

void DownloadEngine::setState(int32_t newState) {
    platform::Synchronized sync(monitor_);
    const int32_t old = state_.load();
    if (newState <= old)
        throw platform::IllegalStateException("State changes must be strictly increasing: old=" +
                                              std::to_string(old) + ", new=" + std::to_string(newState));
    state_.store(newState);
    monitor_.notifyAll();
}

void DownloadEngine::setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> verifier) {
    if (!verifier) throw platform::NullPointerException("verifier");
    platform::Synchronized sync(monitor_);
    if (verifier_) throw platform::IllegalStateException("HeaderVerifier already set");
    verifier_ = std::move(verifier);
}

std::shared_ptr<verifier::HeaderVerifier> DownloadEngine::getVerifier() const {
    platform::Synchronized sync(monitor_);
    return verifier_;
}

bool DownloadEngine::isAuthoritative(const RangeSource& source) const {
    const auto verifier = getVerifier();
    return verifier && verifier->isAuthoritative(source.getUrl());
}

std::shared_ptr<RangeScheduler> DownloadEngine::createScheduler(const std::shared_ptr<io::Raf>& raf,
                                                                const std::shared_ptr<DownloadManager>& manager) {
    return StreamingScheduler::create(context_, dispatch_, raf, getVerifier(), manager);
}

void DownloadEngine::go(std::shared_ptr<io::Raf> raf, std::shared_ptr<DownloadManager> manager) {
    if (!raf) throw platform::NullPointerException("raf is null");
    if (getState() != VIRGIN) throw platform::IllegalStateException("state not VIRGIN");
    if (!getVerifier()) throw platform::IllegalStateException("verifier isn't set");
    if (!manager) throw platform::NullPointerException("null flow manager");
    checkDispatchThread();

    if (!context_->getScheduleNonAuthoritativeSources()) {
        for (const auto& source : rangeSources_)
            if (!isAuthoritative(*source)) source->setState(RangeSource::UNAVAILABLE);
    }
    downloadManager_ = std::move(manager);
    scheduleListener_ = std::make_shared<ScheduleListener>(weak_from_this());
    dispatch_->addScheduleListener(downloadManager_->getEventSource(), scheduleListener_);
    scheduler_ = createScheduler(raf, downloadManager_);
    setState(STARTED);
    scheduleSome();
}

void DownloadEngine::addRangeSource(std::shared_ptr<RangeSource> source) {
    if (!source) throw platform::NullPointerException("source");
    if (source->getDispatch() != dispatch_)
        throw platform::IllegalArgumentException("Incompatible RangeSource, uses different dispatch.");
    checkDispatchThread();
    if (source->getState() == RangeSource::DONE) return;
    // Nothing is scheduled any more, and a source held now would keep the
    // engine from ever reaching CLOSED.
    if (getState() >= DONE) return;

    dispatch_->addPropertyChangeListener(*source, shared_from_this());
    rangeSources_.push_back(source);
    rangeSourcePool_.push_back(source);

    if (getState() != STARTED) return;
    if (!context_->getScheduleNonAuthoritativeSources() && !isAuthoritative(*source)) {
        source->setState(RangeSource::UNAVAILABLE);
        return;
    }
    scheduleSome();
}

void DownloadEngine::giveUpSource(const std::shared_ptr<RangeSource>& source) {
    for (const auto& [key, running] : downloaders_)
        if (running.source == source) running.rd->cancel();
    eraseAll(rangeSources_, source.get());
    eraseAll(rangeSourcePool_, source.get());
    dispatch_->removePropertyChangeListener(*source, shared_from_this());
    checkDone();
    checkClosed();
}

void DownloadEngine::removeRangeSource(std::shared_ptr<RangeSource> source) {
    if (!source) throw platform::NullPointerException("source");
    checkDispatchThread();
    giveUpSource(source);
}

size_t DownloadEngine::averageSlotsOf(Ranking& ranking) const {
    if (!ranking.averageSetting)
        ranking.averageSetting = static_cast<size_t>(std::max(context_->getAverageSlots(), 0));
    return *ranking.averageSetting;
}

void DownloadEngine::rank(Ranking& ranking) const {
    if (ranking.valid) return;
    // The slot holders only change when a request starts or ends, so one
    // ranking serves a pass until it starts a request.
    ranking.averageSlots = averageSlotsOf(ranking);
    ranking.holders.clear();
    ranking.holders.reserve(slots_.size());
    for (Key key : slots_) ranking.holders.push_back(downloaders_.at(key).source);
    RangeSource::sortBestFirst(ranking.holders);
    ranking.pipelined = 0;
    for (size_t i = 0; i < ranking.holders.size() && i < ranking.averageSlots; ++i)
        if (ranking.holders[i]->getState() == RangeSource::PIPELINE_AVAILABLE) ++ranking.pipelined;
    ranking.valid = true;
}

bool DownloadEngine::mayStart(const RangeSource& q, Ranking& ranking) const {
    // A source never tried gets one probe whatever its rank.
    if (q.getLastConnectTime() == -1 && q.getFailCount() == 0 && q.getStallCount() == 0) return true;
    // A rank position is never past the holders' count: with fewer holders
    // than averageSlots every source ranks among the best, and the ranking
    // (a sort of the holders by rate) need not be made.
    if (slots_.size() < averageSlotsOf(ranking)) return true;
    rank(ranking);
    return RangeSource::rankPosition(ranking.holders, q) < ranking.averageSlots + ranking.pipelined;
}

void DownloadEngine::startRequest(const std::shared_ptr<RangeDownloader>& rd,
                                  const std::shared_ptr<RangeSource>& source) {
    auto self = shared_from_this();
    dispatch_->addConnectListener(*rd, self);
    dispatch_->addSnarfListener(*rd, self);
    try {
        rd->setConnectedAtOnce([hint = connectsAtOnce_] { return hint->load(std::memory_order_relaxed); });
        rd->setHeaderVerifier(getVerifier());
        rd->go();
    } catch (...) {
        // A request that never runs fires no final event: it must not hold a
        // slot or a registration.
        dispatch_->removeConnectListener(*rd, self);
        dispatch_->removeSnarfListener(*rd, self);
        throw;
    }
    const Key key = keyOf(rd.get());
    downloaders_[key] = Running{rd, source};
    slots_.insert(key);
}

void DownloadEngine::scheduleSome() {
    checkDispatchThread();
    if (checkClosed() || checkDone()) return;
    // Before go there is neither bookkeeping nor scheduler.
    if (getState() != STARTED) return;
    if (!downloadManager_->hasAvailableFlows()) {
        splitSome();
        return;
    }

    RangeSource::sortBestFirst(rangeSourcePool_);
    bool exhausted = false;
    Ranking ranking;
    // The settings are read once for the pass.
    const auto maxSlots = static_cast<size_t>(std::max(context_->getMaxSlots(), 0));
    size_t i = 0;
    while (i < rangeSourcePool_.size()) {
        if (slots_.size() >= maxSlots) break;
        const std::shared_ptr<RangeSource> q = rangeSourcePool_[i];
        if (!mayStart(*q, ranking)) {
            ++i;
            continue;
        }
        if (!q->isAvailable()) {
            rangeSourcePool_.erase(rangeSourcePool_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const std::shared_ptr<RangeDownloader> rd = scheduler_->scheduleRange(q);
        if (rd) {
            startRequest(rd, q);
            ranking.valid = false;
            rangeSourcePool_.erase(rangeSourcePool_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            if (checkDone()) {
                checkClosed();
                return;
            }
            ++i;
        }
        if (!downloadManager_->hasAvailableFlows()) {
            exhausted = true;
            break;
        }
    }
    if (exhausted) {
        splitSome();
    } else {
        // Flows were left at the pass's last look, and only passes take them.
        refreshConnectHint(true, maxSlots);
    }

    if (downloaders_.empty()) armRefresh();
    checkDone();
    checkClosed();
}

void DownloadEngine::requestScheduling() {
    // Events that may free or fill a slot come in bursts (a request's end,
    // its source's state change, the flows it handed back): one pass after
    // the burst sees them all. It is queued behind the events already
    // waiting, so it runs once they have been handled.
    if (schedulingRequested_) return;
    schedulingRequested_ = true;
    auto self = shared_from_this();
    try {
        dispatch_->invokeLater([self] {
            self->schedulingRequested_ = false;
            self->scheduleSome();
        });
    } catch (const platform::IllegalStateException&) {
        // The dispatch is closing and takes no more tasks: schedule now.
        schedulingRequested_ = false;
        scheduleSome();
    }
}

void DownloadEngine::splitSome() {
    // Nothing is left to schedule, but a slot may still be free: a free
    // source may take over the back part of a running request that would
    // otherwise end last, so that no source idles while one carries the
    // tail alone. The pool is walked as for scheduling, best first.
    RangeSource::sortBestFirst(rangeSourcePool_);
    const auto maxSlots = static_cast<size_t>(std::max(context_->getMaxSlots(), 0));
    // Nothing else runs on this thread while the pool is walked, so the
    // scheduler may look at the running requests once for the whole walk.
    struct SplitPass {
        RangeScheduler& scheduler;
        explicit SplitPass(RangeScheduler& s) : scheduler(s) { scheduler.beginSplitPass(); }
        ~SplitPass() { scheduler.endSplitPass(); }
        SplitPass(const SplitPass&) = delete;
        SplitPass& operator=(const SplitPass&) = delete;
    } pass(*scheduler_);
    Ranking ranking;
    size_t i = 0;
    while (i < rangeSourcePool_.size() && slots_.size() < maxSlots && !downloaders_.empty()) {
        const std::shared_ptr<RangeSource> q = rangeSourcePool_[i];
        if (!mayStart(*q, ranking)) {
            ++i;
            continue;
        }
        if (!q->isAvailable()) {
            rangeSourcePool_.erase(rangeSourcePool_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A request far slower than the free source is taken over first:
        // shared out, its part would end with the others' only by estimate,
        // and a slow source's estimate is what makes a tail.
        std::shared_ptr<RangeDownloader> rd = scheduler_->takeOverRange(q);
        if (!rd) rd = scheduler_->splitRange(q);
        // A source not measured yet gets its probe from a running request's
        // end, and may split once its answer has told its pace.
        if (!rd) rd = scheduler_->probeRange(q);
        if (rd) {
            startRequest(rd, q);
            ranking.valid = false;
            rangeSourcePool_.erase(rangeSourcePool_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    refreshConnectHint(false, maxSlots);
}

void DownloadEngine::refreshConnectHint(bool flowsLeft, size_t maxSlots) {
    // Once no flows are left connected() may split, but only for a source
    // that waits in the pool with a slot free for it. A source that comes
    // free later does so through an event that wakes the thread by itself,
    // and a connect queued before that event is handled before it; every
    // such change is followed by a pass that refreshes the hint. So with
    // every slot taken, or no source waiting, a connect rides with the next
    // wake-up: in a long download the slots are nearly always full, and a
    // wake-up per request costs the thread about as much as the request's
    // connect and end events together. A stale true only costs a wake-up; a
    // stale false (a source came free between the worker's look and the
    // pass) delays that split by at most the progress delay.
    const bool splitWaits = !rangeSourcePool_.empty() && slots_.size() < maxSlots;
    connectsAtOnce_->store(getState() == STARTED && !flowsLeft && splitWaits, std::memory_order_relaxed);
}

void DownloadEngine::armRefresh() {
    // The timer holds the engine only weakly: an armed refresh must not keep
    // an engine alive that nothing can call any more. The step it posts holds
    // the engine until it has run.
    std::weak_ptr<DownloadEngine> weak = weak_from_this();
    auto task = util::TimerTask::create([weak] {
        const std::shared_ptr<DownloadEngine> engine = weak.lock();
        if (!engine || !engine->dispatch_->isRunning()) return;
        try {
            engine->dispatch_->invokeLater([engine] { engine->refreshStep(); });
        } catch (const platform::IllegalStateException& e) {
            // The dispatch began to close after the check; nothing to refresh.
            LOG4CXX_DEBUG(logger(), "Schedule refresh dropped: " << e.what());
        }
    });
    std::shared_ptr<util::TimerTask> previous;
    {
        platform::Synchronized sync(monitor_);
        previous = std::exchange(scheduleTimerTask_, task);
    }
    if (previous) previous->cancel();
    scheduleRefreshTask(task, scheduler_->getScheduleDelay());
}

void DownloadEngine::scheduleRefreshTask(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis) {
    context_->getTimer()->schedule(task, delayMillis);
}

void DownloadEngine::cancelRefresh() {
    std::shared_ptr<util::TimerTask> task;
    {
        platform::Synchronized sync(monitor_);
        task = std::exchange(scheduleTimerTask_, nullptr);
    }
    if (task) task->cancel();
}

void DownloadEngine::refreshStep() {
    if (!checkDone()) scheduleSome();
}

std::shared_ptr<const event::DownloadEvent> DownloadEngine::endEvent(std::exception_ptr error) {
    auto self = shared_from_this();
    if (error) return std::make_shared<event::DownloadEvent>(self, std::nullopt, nullptr, std::move(error));
    return std::make_shared<event::DownloadEvent>(self, std::nullopt, nullptr);
}

bool DownloadEngine::checkDone() {
    const int32_t state = getState();
    if (state >= DONE) return true;
    // Nothing can have ended before go.
    if (state == VIRGIN) return false;
    // The state moves before the event is fired, so that the one end event is
    // never fired twice, even when firing fails on a closing dispatch.
    if (downloadManager_->isDownloadComplete()) {
        setState(DONE);
        dispatch_->fireDownloadCompleted(endEvent());
        return true;
    }
    if (context_->isFailSafe()) return false;
    if (!slots_.empty() || hasSourceThatCanProgress()) return false;
    setState(DONE);
    dispatch_->fireDownloadFailed(
        endEvent(std::make_exception_ptr(platform::IOException(FAILURE_TEXT + getExceptionString()))));
    return true;
}

bool DownloadEngine::hasSourceThatCanProgress() const {
    // While the file size is unknown the scheduler gives requests to
    // authoritative sources only, and only an authoritative answer can bring
    // the size. Once no authoritative source is left and nothing runs any more
    // that could still answer, the others would wait for ever.
    if (!downloaders_.empty() || downloadManager_->getFileSize() != -1) return !rangeSources_.empty();
    return std::any_of(rangeSources_.begin(), rangeSources_.end(),
                       [this](const std::shared_ptr<RangeSource>& s) { return isAuthoritative(*s); });
}

bool DownloadEngine::checkClosed() {
    if (!checkDone()) return false;
    if (getState() == CLOSED) return true;
    if (slots_.empty() && rangeSources_.empty() && rangeSourcePool_.empty() && downloaders_.empty()) {
        setState(CLOSED);
        return true;
    }
    return false;
}

std::string DownloadEngine::getExceptionString() const {
    std::string text;
    for (const auto& [source, error] : sourceExceptions_) {
        if (!text.empty()) text += ", ";
        text += textOf(error);
    }
    return text;
}

void DownloadEngine::propertyChange(const event::PropertyChangeEvent& e) {
    if (e.getPropertyName() != RangeSource::STATE_PROPERTY) {
        requestScheduling();
        return;
    }
    // The values of a state change are integers; anything else is a fault of
    // the source.
    const int32_t newState = std::any_cast<int32_t>(e.getNewValue());
    // Only sources the engine holds are pooled or given up; a source it no
    // longer holds is not registered, so its changes do not arrive.
    std::shared_ptr<RangeSource> source;
    for (const auto& s : rangeSources_)
        if (s->identity() == keyOf(e.getSource().get())) source = s;
    if (source) {
        switch (newState) {
            case RangeSource::AVAILABLE:
            case RangeSource::PIPELINE_AVAILABLE:
            case RangeSource::STALLED_AVAILABLE:
                rangeSourcePool_.push_back(source);
                break;
            case RangeSource::DONE:
                giveUpSource(source);
                break;
            default:
                // DOWNLOADING, RETRYING, UNAVAILABLE: the source can take no
                // request now and frees no slot, so a pass would start
                // nothing the last one did not.
                if (source) return;
                break;
        }
    }
    requestScheduling();
}

void DownloadEngine::scheduleNonAuthoritativeSources() {
    checkDispatchThread();
    LOG4CXX_DEBUG(logger(), "Scheduling non-authoritative sources");
    context_->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    bool changed = false;
    // A copy: the state changes come back later, but a source's setState
    // must not invalidate the walk whatever it does.
    const auto sources = rangeSources_;
    for (const auto& source : sources) {
        if (source->getState() == RangeSource::UNAVAILABLE) {
            source->setState(RangeSource::AVAILABLE);
            changed = true;
        }
    }
    if (changed) scheduleSome();
}

void DownloadEngine::startClosing() {
    checkDispatchThread();
    const int32_t state = getState();
    if (state == VIRGIN || state == STARTED) {
        setState(DONE);
        dispatch_->fireDownloadCanceled(endEvent());
    }
    const auto sources = rangeSources_;
    for (const auto& source : sources) giveUpSource(source);
}

void DownloadEngine::setCloseTimeout(int64_t millis) {
    if (millis < 0) throw platform::IllegalArgumentException("close timeout must be >= 0");
    closeTimeoutMillis_.store(millis);
}

void DownloadEngine::close() {
    util::Util::doAssert(!dispatch_->isDispatchThread(), "close() not allowed on dispatch thread.");
    if (getState() == CLOSED) return;
    auto self = shared_from_this();

    // The first step hands the running requests over. After an interrupted
    // wait it may still run later, when this frame has moved on: it then
    // keeps them (startClosing has canceled them, they end on their own).
    struct HandOver {
        std::mutex mutex;
        bool taken = false;
        std::vector<std::shared_ptr<RangeDownloader>> running;
    };
    auto handOver = std::make_shared<HandOver>();
    bool interrupted = false;
    // Once interrupted, the remaining steps are queued without waiting for
    // them, so that an interrupt ends close soon.
    auto onDispatch = [this, &interrupted](const char* step, util::InvokingDispatch::Task task) {
        if (interrupted) {
            dispatch_->invokeLater(std::move(task));
            return;
        }
        try {
            dispatch_->invokeAndWait(std::move(task));
        } catch (const platform::InterruptedException&) {
            LOG4CXX_WARN(logger(), "close() interrupted while waiting for " << step << "; not waiting any more");
            interrupted = true;
        }
    };

    onDispatch("startClosing", [self, handOver] {
        // The requests are handed over also when giving up failed part way:
        // left running, they would keep the engine from ever closing.
        struct Hand {
            DownloadEngine& engine;
            HandOver& handOver;
            ~Hand() {
                std::lock_guard<std::mutex> guard(handOver.mutex);
                if (handOver.taken) return;
                for (const auto& [key, r] : engine.downloaders_) handOver.running.push_back(r.rd);
            }
        } hand{*self, *handOver};
        self->startClosing();
    });
    std::vector<std::shared_ptr<RangeDownloader>> running;
    {
        std::lock_guard<std::mutex> guard(handOver->mutex);
        handOver->taken = true;
        running = std::move(handOver->running);
    }
    for (const auto& rd : running) {
        try {
            rd->close();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Closing " << rd->toString() << " failed: " << platform::describe(e));
        }
    }
    // One step for the two that follow each other on the dispatch thread:
    // each wait for that thread costs it a wake-up.
    onDispatch("removing the schedule listener and checkClosed", [self] {
        // The check runs also when the removal fails, as it did as a step
        // of its own.
        try {
            if (self->scheduleListener_) {
                self->dispatch_->removeScheduleListener(self->downloadManager_->getEventSource(),
                                                        self->scheduleListener_);
                self->scheduleListener_.reset();
            }
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Removing the schedule listener failed: " << platform::describe(e));
        }
        self->checkDone();
        self->checkClosed();
    });
    // The final events of the requests closed above were queued before the
    // last step, so CLOSED is normally reached by now. A request whose end
    // event never comes must not hold shutdown for ever: the wait is bounded,
    // and an interrupt ends it too.
    if (!interrupted) {
        const auto deadline = platform::Deadline::after(closeTimeoutMillis_.load());
        platform::Synchronized sync(monitor_);
        while (state_ != CLOSED) {
            const auto now = platform::Deadline::Clock::now();
            if (now >= deadline) {
                LOG4CXX_WARN(logger(), "close() gave up waiting after " << closeTimeoutMillis_.load()
                                                                        << " ms for the end of the running requests: "
                                                                        << toString());
                break;
            }
            try {
                monitor_.waitFor(deadline - now);
            } catch (const platform::InterruptedException&) {
                LOG4CXX_WARN(logger(), "close() interrupted while waiting for CLOSED; not waiting any more");
                interrupted = true;
                break;
            }
        }
    }
    cancelRefresh();
    // The interrupt was taken by a wait here; the caller should still see it.
    if (interrupted) platform::ThreadState::current()->interrupt();
}

// Request events.

void DownloadEngine::connected(const event::ConnectEvent& e) {
    dispatch_->fireConnected(
        std::make_shared<event::ConnectEvent>(shared_from_this(), e.getURL(), e.getHeaders(), e.getConnectTime()));
    const Key rd = keyOf(e.getSource().get());
    if (zombieSlots_.count(rd)) {
        unstallSlot(rd);
    } else if (!rangeSourcePool_.empty() && getState() == STARTED && !downloadManager_->hasAvailableFlows()) {
        // A request that has answered may now be split for a free source;
        // an open one only once its body has begun, when it is known where
        // it ends. A bounded one is not asked again then: what could change
        // its split in between (a source that comes free) asks by itself.
        if (auto it = downloaders_.find(rd); it != downloaders_.end()) {
            const std::optional<util::Range>& range = it->second.rd->getRange();
            if (!range || range->isMaxPosInf()) splitAtBody_.insert(rd);
        }
        splitSome();
    }
}

void DownloadEngine::bytesSnarfed(const event::SnarfEvent& e) {
    dispatch_->fireBytesReceivedProgress(std::make_shared<event::DownloadEvent>(
        shared_from_this(), e.getURL(), e.getHeaders(), e.getRange(), e.getContentRange()));
    const Key rd = keyOf(e.getSource().get());
    if (zombieSlots_.count(rd)) unstallSlot(rd);
    if (!splitAtBody_.empty() && splitAtBody_.erase(rd) && !rangeSourcePool_.empty() && getState() == STARTED &&
        !downloadManager_->hasAvailableFlows())
        splitSome();
}

void DownloadEngine::connectStalled(const event::ConnectEvent& e) {
    dispatch_->fireConnectStalled(
        std::make_shared<event::ConnectEvent>(shared_from_this(), e.getURL(), e.getHeaders(), e.getException()));
    stalled(keyOf(e.getSource().get()));
}

void DownloadEngine::snarfStalled(const event::SnarfEvent& e) {
    dispatch_->fireDownloadStalled(std::make_shared<event::DownloadEvent>(
        shared_from_this(), e.getURL(), e.getHeaders(), e.getRange(), e.getContentRange()));
    stalled(keyOf(e.getSource().get()));
}

void DownloadEngine::connectFailed(const event::ConnectEvent& e) {
    const Key rd = keyOf(e.getSource().get());
    recordException(rd, e.getException());
    dispatch_->fireConnectFailed(
        std::make_shared<event::ConnectEvent>(shared_from_this(), e.getURL(), e.getHeaders(), e.getException()));
    rangeDownloadDone(rd);
}

void DownloadEngine::snarfFailed(const event::SnarfEvent& e) {
    const Key rd = keyOf(e.getSource().get());
    recordException(rd, e.getException());
    rangeDownloadDone(rd);
}

void DownloadEngine::connectCanceled(const event::ConnectEvent& e) {
    dispatch_->fireConnectCanceled(
        std::make_shared<event::ConnectEvent>(shared_from_this(), e.getURL(), e.getHeaders(), e.getException()));
    rangeDownloadDone(keyOf(e.getSource().get()));
}

void DownloadEngine::snarfCompleted(const event::SnarfEvent& e) { rangeDownloadDone(keyOf(e.getSource().get())); }

void DownloadEngine::snarfCanceled(const event::SnarfEvent& e) { rangeDownloadDone(keyOf(e.getSource().get())); }

void DownloadEngine::recordException(Key rd, const std::exception_ptr& error) {
    if (!error) return;
    auto it = downloaders_.find(rd);
    if (it == downloaders_.end()) return;
    const std::shared_ptr<RangeSource>& source = it->second.source;
    for (auto& [s, e] : sourceExceptions_) {
        if (s == source) {
            e = error;
            return;
        }
    }
    sourceExceptions_.emplace_back(source, error);
}

// Slot moves.

void DownloadEngine::stalled(Key rd) {
    if (zombieSlots_.count(rd)) LOG4CXX_WARN(logger(), "double stall - possible bug");
    stallSlot(rd);
}

void DownloadEngine::stallSlot(Key rd) {
    if (!slots_.count(rd)) {
        auto it = downloaders_.find(rd);
        throw platform::IllegalStateException("The RangeDownloader wasn't occupying a slot: " +
                                              (it != downloaders_.end() ? it->second.rd->toString() : "null"));
    }
    slots_.erase(rd);
    zombieSlots_.insert(rd);
    requestScheduling();
}

void DownloadEngine::unstallSlot(Key rd) {
    if (!zombieSlots_.count(rd)) {
        auto it = downloaders_.find(rd);
        throw platform::IllegalStateException("The RangeDownloader wasn't occupying a zombieSlot: " +
                                              (it != downloaders_.end() ? it->second.rd->toString() : "null"));
    }
    zombieSlots_.erase(rd);
    slots_.insert(rd);
    requestScheduling();
}

void DownloadEngine::rangeDownloadDone(Key rd) {
    // The request leaves its (zombie) slot and the running requests before
    // the one scheduling pass, so that the pass may start another request in
    // its place and arms the refresh when nothing runs any more.
    std::shared_ptr<RangeDownloader> request;
    if (auto it = downloaders_.find(rd); it != downloaders_.end()) request = it->second.rd;
    zombieSlots_.erase(rd);
    slots_.erase(rd);
    downloaders_.erase(rd);
    splitAtBody_.erase(rd);
    if (request) {
        auto self = shared_from_this();
        dispatch_->removeConnectListener(*request, self);
        dispatch_->removeSnarfListener(*request, self);
    }
    requestScheduling();
    checkDone();
    checkClosed();
}

std::string DownloadEngine::toString() const {
    return "DownloadEngine[state=" + std::to_string(getState()) + "]";
}


}  // namespace kelvra
