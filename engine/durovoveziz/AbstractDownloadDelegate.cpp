/*
 * Holds what a download's readers and its transfer share: headers, state, file size, byte ranges,
 * the shared file and the stream tracker. monitor_ guards the headers, state and size and wakes
 * the threads in waitForHeaders, while bytesLock_ guards the range sets. A wait ends with the
 * headers, a change of state, an interrupt or the header deadline; running out of time closes the
 * delegate and throws.
 */
#include "durovoveziz/AbstractDownloadDelegate.h"

#include "durovoveziz/DispatchPool.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/RafManager.h"
#include "io/CommitRaf.h"
#include "io/InputStreamTracker.h"
#include "kelvra/KelvraDispatch.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/TimerTask.h"

#include <charconv>
#include <typeinfo>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.AbstractDownloadDelegate");
    return l;
}

// Zero and negative values are passed on as they are; armHeaderTimeout takes them as no limit.
int64_t headerTimeoutOf(const DurovoVezizContext& context) {
    const std::optional<std::string> text = context.getProperty(AbstractDownloadDelegate::HEADER_TIMEOUT_PROPERTY);
    if (!text) return AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT;
    int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    // Parsing stops at the first character that is not part of the number, so "500ms" yields 500
    // but does not reach the end, and the default is used. Empty text and numbers too large for 64
    // bits set ec.
    if (ec != std::errc() || at != end) {
        LOG4CXX_WARN(logger(), "Unreadable " << AbstractDownloadDelegate::HEADER_TIMEOUT_PROPERTY << " '" << *text
                                             << "'; using " << AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT);
        return AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT;
    }
    return value;
}

}  // namespace

// --- header deadline -----------------------------------------------------------

void AbstractDownloadDelegate::HeaderDeadline::fire() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!armed_ || fired_) return;
    fired_ = true;
    // Runs with lock_ held, so disarm waits for a running time-out to finish and its answer is
    // final. The callback must therefore not call disarm on the same deadline.
    onTimeout_();
}

bool AbstractDownloadDelegate::HeaderDeadline::disarm() {
    std::shared_ptr<util::TimerTask> task;
    bool fired;
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = false;
        fired = fired_;
        // Moving the task out leaves task_ null, so a second disarm has nothing to cancel.
        task = std::move(task_);
    }
    // Cancelled after lock_ is released, so the timer's code is not called under it.
    if (task) task->cancel();
    return fired;
}

// The task refers to the deadline and so can only be made after it, which is why it is not a
// constructor argument.
void AbstractDownloadDelegate::HeaderDeadline::setTask(std::shared_ptr<util::TimerTask> task) {
    std::lock_guard<std::mutex> guard(lock_);
    task_ = std::move(task);
}

// --- construction ----------------------------------------------------------------

AbstractDownloadDelegate::AbstractDownloadDelegate(const platform::URL& url, std::string fileName,
                                                   std::shared_ptr<DurovoVezizContext> context)
    : url_(url), fileName_(std::move(fileName)), context_(context) {
    if (!context) throw platform::NullPointerException("Null context");
    timer_ = context->getTimer();
    headerTimeout_ = headerTimeoutOf(*context);

    std::shared_ptr<RafManager> manager;
    std::filesystem::path baseDir;
    {
        // Manager and directory are read under one hold of the context's lock, so they belong
        // together.
        platform::Synchronized sync(context->getLock());
        manager = context->getRafManager();
        if (auto store = std::dynamic_pointer_cast<KelvraFileStore>(context->getFileStore()))
            baseDir = store->getBaseDir();
        else
            baseDir = context->getFileStoreBaseDir();
    }
    if (!manager) throw platform::NullPointerException("Null open-file manager");
    {
        // Look-up and creation share one hold of the manager's lock, so two delegates built at
        // once for the same file name end up with one shared file.
        platform::Synchronized sync(manager->getLock());
        raf_ = manager->getSharedRaf(fileName_);
        if (!raf_) {
            std::shared_ptr<util::RangeSet> committed;
            {
                std::lock_guard<std::mutex> guard(bytesLock_);
                // A copy: ranges added to availableBytes_ later do not show up in the file's
                // committed set by themselves.
                committed = std::make_shared<util::RangeSet>(availableBytes_);
            }
            // Of unknown length: the size field's 0 would make it a complete
            // empty file, whose readers see the end at once.
            raf_ = manager->createSharedRaf(fileName_, baseDir / fileName_, std::move(committed), -1);
        }
    }
    tracker_ = std::make_shared<io::InputStreamTracker>(DispatchPool::getClientDispatch());
}

AbstractDownloadDelegate::~AbstractDownloadDelegate() = default;

// --- headers and state -------------------------------------------------------------

int64_t AbstractDownloadDelegate::fileSizeOf(const net::HttpHeaders& headers) {
    // The parser reads the headers through a shared pointer; this one does
    // not own them and lives only for the call.
    std::shared_ptr<const net::HttpHeaders> view(std::shared_ptr<const net::HttpHeaders>(), &headers);
    return net::HttpHeadersParser(view).getFileSize();
}

void AbstractDownloadDelegate::setHeaders(const net::EndToEndHeaders& headers) {
    platform::Synchronized sync(monitor_);
    // The first headers win; a later call changes neither them nor the file size.
    if (headers_) return;
    headers_ = std::make_shared<net::EndToEndHeaders>(headers);
    // Set before the wake-up and under the same monitor, so a woken waiter sees headers and size
    // together.
    fileSize_ = fileSizeOf(*headers_);
    monitor_.notifyAll();
}

std::shared_ptr<net::HttpHeaders> AbstractDownloadDelegate::getHeaders() {
    std::shared_ptr<const net::EndToEndHeaders> h = getStoredHeaders();
    // Callers get their own copy, so changing it leaves the stored headers as they are.
    return h ? std::make_shared<net::EndToEndHeaders>(*h) : nullptr;
}

std::shared_ptr<const net::EndToEndHeaders> AbstractDownloadDelegate::getStoredHeaders() {
    platform::Synchronized sync(monitor_);
    return headers_;
}

void AbstractDownloadDelegate::setState(int32_t state) {
    platform::Synchronized sync(monitor_);
    // CLOSED is final: a late setState from a transfer still running cannot reopen the delegate.
    // Waiters are woken in either case and look at the state again.
    if (state_ != CLOSED) state_ = state;
    monitor_.notifyAll();
}

int32_t AbstractDownloadDelegate::getState() {
    platform::Synchronized sync(monitor_);
    return state_;
}

void AbstractDownloadDelegate::doClose() { setState(CLOSED); }

void AbstractDownloadDelegate::setFileSize(int64_t size) {
    platform::Synchronized sync(monitor_);
    fileSize_ = size;
}

int64_t AbstractDownloadDelegate::getFileSize() {
    platform::Synchronized sync(monitor_);
    return fileSize_;
}

void AbstractDownloadDelegate::setRequest(const std::shared_ptr<const net::HttpHeaders>& request) {
    platform::Synchronized sync(monitor_);
    request_ = request;
}

// --- header time-out -----------------------------------------------------------------

void AbstractDownloadDelegate::setHeaderTimeout(int64_t millis) {
    platform::Synchronized sync(monitor_);
    headerTimeout_ = millis;
}

int64_t AbstractDownloadDelegate::getHeaderTimeout() {
    platform::Synchronized sync(monitor_);
    return headerTimeout_;
}

void AbstractDownloadDelegate::setTimeoutScheduler(TimeoutScheduler scheduler) {
    platform::Synchronized sync(monitor_);
    scheduler_ = std::move(scheduler);
}

std::string AbstractDownloadDelegate::headerTimeoutMessage() {
    return "No response headers within " + std::to_string(getHeaderTimeout()) + " ms: " + url_.toString();
}

std::shared_ptr<AbstractDownloadDelegate::HeaderDeadline> AbstractDownloadDelegate::armHeaderTimeout(
    std::function<void()> onTimeout) {
    int64_t timeout;
    TimeoutScheduler scheduler;
    {
        // Both are copied under the monitor and used after it is released, so the scheduler is not
        // called with the monitor held.
        platform::Synchronized sync(monitor_);
        timeout = headerTimeout_;
        scheduler = scheduler_;
    }
    // A null deadline means that the wait has no limit; waitForHeaders checks for it before
    // disarming.
    if (timeout <= 0) return nullptr;
    auto deadline = std::make_shared<HeaderDeadline>(std::move(onTimeout));
    // The task holds the deadline weakly: a wait that ended drops it, and a
    // late run then finds nothing to do.
    std::weak_ptr<HeaderDeadline> weak = deadline;
    auto task = util::TimerTask::create([weak] {
        if (auto d = weak.lock()) d->fire();
    });
    // Handed over before it is scheduled, so a task that runs at once already finds a complete
    // deadline.
    deadline->setTask(task);
    if (scheduler)
        scheduler(task, timeout);
    else
        timer_->schedule(task, timeout);
    return deadline;
}

std::shared_ptr<net::HttpHeaders> AbstractDownloadDelegate::waitForHeaders() {
    WaiterCount counted(*this);
    {
        platform::Synchronized sync(monitor_);
        // No deadline is armed when the outcome is already known. A null result means that there
        // are no headers and the state is no longer STARTED.
        if (headers_ || state_ != STARTED) return headers_ ? std::make_shared<net::EndToEndHeaders>(*headers_) : nullptr;
    }
    // Set by the time-out under the monitor, so a waiter that looks at it
    // under the monitor never misses the wake-up.
    auto timedOut = std::make_shared<bool>(false);
    // The callback uses this delegate through a plain pointer. That holds because disarm below
    // stops it, or waits for it to finish, before the call returns.
    auto deadline = armHeaderTimeout([this, timedOut] {
        platform::Synchronized sync(monitor_);
        *timedOut = true;
        monitor_.notifyAll();
    });
    std::shared_ptr<const net::EndToEndHeaders> headers;
    std::exception_ptr interrupted;
    bool ranOut = false;
    {
        platform::Synchronized sync(monitor_);
        try {
            while (!headers_ && state_ == STARTED && !*timedOut) monitor_.wait();
        } catch (const platform::InterruptedException&) {
            // Kept rather than thrown on, so that the deadline is disarmed first.
            interrupted = std::current_exception();
        }
        headers = headers_;
        // Headers or a change of state that arrive together with the time-out win over it: only a
        // wait that still has neither counts as run out.
        ranOut = !headers_ && state_ == STARTED && *timedOut;
    }
    // Without the monitor: a time-out that is running takes it.
    if (deadline) deadline->disarm();
    // An interrupt goes before everything else, even headers that came in meanwhile; the original
    // exception is passed along as the cause.
    if (interrupted) throw platform::IOException("Interupted while waiting for response.", interrupted);
    if (ranOut) {
        const std::string message = headerTimeoutMessage();
        LOG4CXX_WARN(logger(), message);
        // Called without the monitor and before the throw, so other waiters are not left waiting
        // on a download that its caller has given up.
        close();
        throw platform::IOException(message);
    }
    return headers ? std::make_shared<net::EndToEndHeaders>(*headers) : nullptr;
}

// --- bytes, streams, listeners ----------------------------------------------------------

void AbstractDownloadDelegate::schedule(const util::RangeSet& ranges) {
    for (const util::Range& r : ranges) schedule(r);
}

void AbstractDownloadDelegate::addAccessListener(const std::shared_ptr<io::AccessListener>& listener) {
    tracker_->addAccessListener(listener);
}

void AbstractDownloadDelegate::removeAccessListener(const std::shared_ptr<io::AccessListener>& listener) {
    tracker_->removeAccessListener(listener);
}

std::shared_ptr<platform::InputStream> AbstractDownloadDelegate::openStream() {
    LOG4CXX_DEBUG(logger(), "openStream()  " << typeid(*this).name());
    // Streams must be handed out through the tracker, since hasOpenStreams and the access
    // listeners rely on it; one taken straight from getInputStream would go unnoticed there.
    return tracker_->track(getInputStream());
}

void AbstractDownloadDelegate::initializeAvailableBytes(const util::RangeSet& ranges) {
    LOG4CXX_DEBUG(logger(), "Setting initial available bytes to: " << ranges.toString());
    std::lock_guard<std::mutex> guard(bytesLock_);
    for (const util::Range& r : ranges) {
        // Added to both sets: the bytes are available from the start, yet getNewBytes must not
        // count them as gained.
        availableBytes_.add(r);
        initialAvailableBytes_.add(r);
    }
}

util::RangeSet AbstractDownloadDelegate::getInitialAvailableBytes() const {
    std::lock_guard<std::mutex> guard(bytesLock_);
    return initialAvailableBytes_;
}

void AbstractDownloadDelegate::addAvailableBytes(const util::Range& range) {
    std::lock_guard<std::mutex> guard(bytesLock_);
    availableBytes_.add(range);
}

util::RangeSet AbstractDownloadDelegate::getAvailableBytes() {
    std::lock_guard<std::mutex> guard(bytesLock_);
    // Returns a copy, so the caller can walk the ranges without bytesLock_ while more bytes
    // arrive.
    return availableBytes_;
}

util::RangeSet AbstractDownloadDelegate::getNewBytes() {
    std::lock_guard<std::mutex> guard(bytesLock_);
    // Works on a copy so that the subtraction leaves availableBytes_ whole. With bytes 0 to 99
    // there at the start and 0 to 299 available now, the result is 100 to 299.
    util::RangeSet gained = availableBytes_;
    gained.remove(initialAvailableBytes_);
    return gained;
}

bool AbstractDownloadDelegate::hasOpenStreams() { return tracker_->hasOpenStreams(); }

}  // namespace durovoveziz
