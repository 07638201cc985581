/*
 * Turns each scheduled range into its own request that writes into the shared cache file, and
 * folds the events of all those requests into one download state. A listener per request passes
 * connect and body events on to the delegate, which stores headers, commits the written bytes and
 * decides when the file is covered. Requests report on their own dispatch threads, so completion
 * is decided under the delegate's monitor, while the list of requests and each listener's
 * registration flags have small locks of their own. A listener must be registered before its
 * request is started.
 */
#include "durovoveziz/RangeDownloaderClient.h"

#include "durovoveziz/DispatchPool.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/KelvraClientFactory.h"
#include "io/CommitRaf.h"
#include "io/RafInputStream.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/event/SnarfListener.h"
#include "kelvra/verifier/NopVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.RangeDownloaderClient");
    return l;
}

std::string errorText(const std::exception_ptr& e) { return platform::whatOf(e, "null"); }

}  // namespace

// The delegate's ear on one request. The request's dispatch holds it; it
// holds the delegate and the request weakly, and takes itself off the
// dispatch once the request has ended, since the pooled dispatches live as
// long as the process.
class RangeDownloaderClient::RequestListener : public kelvra::event::ConnectListener,
                                               public kelvra::event::SnarfListener {
public:
    // The dispatch is held strongly while the request is held weakly, so taking the listener off
    // needs no path through the request to reach its dispatch.
    RequestListener(std::weak_ptr<RangeDownloaderClient> delegate, std::shared_ptr<kelvra::RangeDownloader> rd)
        : delegate_(std::move(delegate)), rd_(rd), dispatch_(rd->getDispatch()) {}

    void listen(const std::shared_ptr<RequestListener>& self) {
        auto rd = rd_.lock();
        {
            // Both flags are raised before either registration, so an event that arrives at once
            // already finds something to take off. The lock is released before the dispatch is
            // called.
            std::lock_guard<std::mutex> guard(lock_);
            connect_ = snarf_ = true;
        }
        dispatch_->addConnectListener(*rd, self);
        dispatch_->addSnarfListener(*rd, self);
    }
    // Takes the listener off the request's connect events, or its snarf
    // events, when it is still registered there.
    void dropConnect() {
        auto rd = rd_.lock();
        // take() runs first, so the flag is cleared even when the request is gone, and a later
        // call returns here without touching the dispatch. A request that no longer exists cannot
        // be named to the dispatch, so there is nothing to remove.
        if (!take(connect_) || !rd) return;
        try {
            dispatch_->removeConnectListener(*rd, shared());
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Connect listener already gone: " << platform::describe(e));
        }
    }
    void dropSnarf() {
        auto rd = rd_.lock();
        if (!take(snarf_) || !rd) return;
        try {
            dispatch_->removeSnarfListener(*rd, shared());
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Snarf listener already gone: " << platform::describe(e));
        }
    }
    void dropAll() {
        dropConnect();
        dropSnarf();
    }

    void connected(const kelvra::event::ConnectEvent& e) override {
        // Only the connect registration ends here; the snarf one must stay, because the body's
        // events are still to come.
        dropConnect();
        if (auto d = delegate_.lock()) d->connected(e);
    }
    void connectFailed(const kelvra::event::ConnectEvent& e) override {
        // The request's end: no body follows.
        dropAll();
        if (auto d = delegate_.lock()) d->connectEnded(e, false);
    }
    void connectCanceled(const kelvra::event::ConnectEvent& e) override {
        dropAll();
        if (auto d = delegate_.lock()) d->connectEnded(e, true);
    }
    void connectStalled(const kelvra::event::ConnectEvent&) override {}

    void bytesSnarfed(const kelvra::event::SnarfEvent& e) override {
        if (auto d = delegate_.lock()) d->bytesSnarfed(e);
    }
    void snarfCompleted(const kelvra::event::SnarfEvent& e) override {
        // The registrations go before the delegate is told, so they are gone even if the delegate
        // throws while handling the end. The other final events keep the same order, except a body
        // cancel, which has to ask the delegate first.
        dropAll();
        auto d = delegate_.lock();
        auto rd = rd_.lock();
        if (d && rd) d->snarfCompleted(e, *rd);
    }
    void snarfFailed(const kelvra::event::SnarfEvent& e) override {
        dropAll();
        if (auto d = delegate_.lock()) d->snarfFailed(e);
    }
    void snarfCanceled(const kelvra::event::SnarfEvent& e) override {
        auto d = delegate_.lock();
        // A cancel that names another URL is not this request's end.
        if (d && !d->snarfCanceled(e)) return;
        dropAll();
    }
    void snarfStalled(const kelvra::event::SnarfEvent&) override {}

    // Must run before listen(), since removal passes this pointer to the dispatch. It is weak
    // because a strong one would make the listener own itself and never be freed.
    void setSelf(const std::shared_ptr<RequestListener>& self) {
        std::lock_guard<std::mutex> guard(lock_);
        self_ = self;
    }

private:
    // Reads and clears a flag in one step under the lock. If two threads drop the same
    // registration together, the first gets true and removes it, the second gets false and does
    // nothing.
    bool take(bool& flag) {
        std::lock_guard<std::mutex> guard(lock_);
        const bool was = flag;
        flag = false;
        return was;
    }
    std::shared_ptr<RequestListener> shared() {
        std::lock_guard<std::mutex> guard(lock_);
        return self_.lock();
    }

    const std::weak_ptr<RangeDownloaderClient> delegate_;
    const std::weak_ptr<kelvra::RangeDownloader> rd_;
    const std::shared_ptr<kelvra::KelvraDispatch> dispatch_;
    std::mutex lock_;  // the two flags and self_
    bool connect_ = false;
    bool snarf_ = false;
    std::weak_ptr<RequestListener> self_;
};

RangeDownloaderClient::RangeDownloaderClient(const platform::URL& url, std::string fileName,
                                             std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier,
                                             std::shared_ptr<DurovoVezizContext> context)
    : AbstractDownloadDelegate(url, std::move(fileName), std::move(context)),
      headerVerifier_(std::move(headerVerifier)),
      contentVerifier_(std::make_shared<kelvra::verifier::NopVerifier>()),
      dispatch_(DispatchPool::getClientDispatch()),
      uri_(url.toString()) {}

RangeDownloaderClient::~RangeDownloaderClient() {
    // The pooled dispatch outlives the delegate; its registrations for the
    // delegate go with it.
    try {
        // Passes *this and not self(): during destruction no shared pointer to the object can be
        // made any more, and shared_from_this() would throw.
        dispatch_->removeAllListeners(*this);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Listeners already gone: " << platform::describe(e));
    }
}

std::shared_ptr<DownloadDelegate> RangeDownloaderClient::createRangeDownloaderClient(
    const platform::URL& url, std::string fileName, std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier,
    std::shared_ptr<DurovoVezizContext> context) {
    // Uses new because the constructor is private and std::make_shared could not reach it. The
    // result must be owned by a shared pointer, since self() and schedule() call
    // shared_from_this().
    return std::shared_ptr<RangeDownloaderClient>(
        new RangeDownloaderClient(url, std::move(fileName), std::move(headerVerifier), std::move(context)));
}

std::shared_ptr<kelvra::event::DownloadSource> RangeDownloaderClient::self() {
    return std::static_pointer_cast<RangeDownloaderClient>(shared_from_this());
}

std::string RangeDownloaderClient::toString() const { return "RangeDownloaderClient[url=" + uri_ + "]"; }

// Builds one request, attaches everything it needs and starts it last. Calls do not check for
// overlap with earlier ranges, so scheduling the same range twice makes two requests.
void RangeDownloaderClient::schedule(const util::Range& range) {
    auto context = getContext();
    if (!context) throw platform::IllegalStateException("The cache context is gone");
    auto factory = context->getKelvraClientFactory();
    if (!factory) throw platform::IllegalStateException("No client factory");
    std::shared_ptr<kelvra::RangeDownloader> rd = factory->createRangeDownloader(getUrl(), getRaf(), range, nullptr);
    auto listener = std::make_shared<RequestListener>(
        std::static_pointer_cast<RangeDownloaderClient>(shared_from_this()), rd);
    listener->setSelf(listener);
    listener->listen(listener);
    rd->setHeaderVerifier(headerVerifier_);
    {
        std::lock_guard<std::mutex> guard(downloadersLock_);
        // Listed before it is started, so that a cancel() or close() coming from another thread
        // during go() also reaches this request.
        downloaders_.push_back(rd);
    }
    try {
        rd->go();
    } catch (...) {
        // A start that throws is not followed up by the listener; it is taken off the long-lived
        // dispatch here and the caller gets the exception.
        listener->dropAll();
        throw;
    }
}

std::vector<std::shared_ptr<kelvra::RangeDownloader>> RangeDownloaderClient::getDownloaders() {
    std::lock_guard<std::mutex> guard(downloadersLock_);
    // Returns a copy made under the lock, so callers can walk it while other threads schedule more
    // ranges.
    return downloaders_;
}

std::shared_ptr<platform::InputStream> RangeDownloaderClient::getInputStream() {
    return std::make_shared<io::RafInputStream>(getRaf());
}

std::shared_ptr<kelvra::verifier::ContentVerifier> RangeDownloaderClient::getContentVerifier() {
    return contentVerifier_;
}

void RangeDownloaderClient::addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) {
    dispatch_->addDownloadListener(*this, listener);
}

void RangeDownloaderClient::removeDownloadListener(
    const std::shared_ptr<kelvra::event::DownloadListener>& listener) {
    dispatch_->removeDownloadListener(*this, listener);
}

void RangeDownloaderClient::finish(const std::optional<util::RangeSet>& goal) {
    // The goal is only logged; it does not influence the event or the state.
    LOG4CXX_DEBUG(logger(), "Calling finish() with goal - " << (goal ? goal->toString() : std::string("null")));
    dispatch_->fireDownloadCompleted(std::make_shared<kelvra::event::DownloadEvent>(self(), getUrl(), nullptr));
}

void RangeDownloaderClient::cancel() {
    setState(CANCELED);
    cancelDownloaders();
}

void RangeDownloaderClient::close() {
    doClose();
    cancelDownloaders();
}

void RangeDownloaderClient::cancelDownloaders() {
    // Works on the copy, so downloadersLock_ is not held during the cancel calls. Requests
    // scheduled after the copy was made are not reached.
    for (const auto& rd : getDownloaders()) rd->cancel();
}

// --- request events (the requests' dispatch threads) --------------------------------

void RangeDownloaderClient::connected(const kelvra::event::ConnectEvent& e) {
    // A response event without headers leaves the stored ones as they are.
    if (e.getHeaders()) setHeaders(*e.getHeaders());
}

void RangeDownloaderClient::connectEnded(const kelvra::event::ConnectEvent& e, bool canceled) {
    {
        // The state change and its event are made under one hold of the monitor, so another thread
        // that takes the monitor sees neither or both.
        platform::Synchronized sync(monitor());
        // Wakes every waiter: each of them would otherwise wait for a
        // response that will never come.
        setState(FAILED);
        auto event = std::make_shared<kelvra::event::DownloadEvent>(self(), getUrl(), e.getHeaders(), e.getException());
        if (canceled)
            dispatch_->fireDownloadCanceled(std::move(event));
        else
            dispatch_->fireDownloadFailed(std::move(event));
    }
    LOG4CXX_WARN(logger(), (canceled ? "Connect Canceled: url=" : "Connect Failed: url=")
                               << uri_ << ",exception=" << errorText(e.getException()));
}

void RangeDownloaderClient::snarfFailed(const kelvra::event::SnarfEvent& e) {
    setState(FAILED);
    auto headers = getStoredHeaders();
    // Looks at the stored headers of the download, not at those of this event. A 304 means not
    // modified and carries no body, so its ending is not reported as a failed download, though the
    // state is already FAILED.
    if (headers && headers->getResponseCode() == 304) return;
    dispatch_->fireDownloadFailed(
        std::make_shared<kelvra::event::DownloadEvent>(self(), getUrl(), e.getHeaders(), e.getException()));
    LOG4CXX_WARN(logger(), "Snarf Failed: url=" << uri_ << ",exception=" << errorText(e.getException()));
}

bool RangeDownloaderClient::snarfCanceled(const kelvra::event::SnarfEvent& e) {
    // An event without a URL compares as the text "null", so it counts as a cancel of another URL
    // and returns false.
    const std::string url = e.getURL() ? e.getURL()->toString() : std::string("null");
    if (url != uri_) {
        // Not this delegate's request: nothing of its own has ended.
        LOG4CXX_WARN(logger(), "Snarf canceled for another URL: " << url << " (delegate of " << uri_ << ")");
        return false;
    }
    dispatch_->fireDownloadCanceled(
        std::make_shared<kelvra::event::DownloadEvent>(self(), getUrl(), e.getHeaders(), e.getException()));
    LOG4CXX_WARN(logger(), "Snarf Canceled: url=" << uri_ << ",exception=" << errorText(e.getException()));
    return true;
}

void RangeDownloaderClient::snarfCompleted(const kelvra::event::SnarfEvent&, const kelvra::RangeDownloader& rd) {
    if (!rd.getRange()) {
        LOG4CXX_ERROR(logger(), "Null content range in snarf completed.");
        return;
    }
    checkCompleted();
}

void RangeDownloaderClient::bytesSnarfed(const kelvra::event::SnarfEvent& e) {
    if (!e.getRange()) return;
    // Commit comes before the range is counted as available, so bytes that checkCompleted() counts
    // have already been committed to the file.
    getRaf()->commit(*e.getRange());
    addAvailableBytes(*e.getRange());
}

// Works in two steps: under the monitor it decides and claims the completion, then under the
// file's io lock it commits the end and fires the event. The monitor is released before the io
// lock is taken, so the two are not nested here.
void RangeDownloaderClient::checkCompleted() {
    std::shared_ptr<const net::EndToEndHeaders> headers;
    {
        platform::Synchronized sync(monitor());
        // The requests end on the pool's dispatch threads, each on its own:
        // two that end together would both find the file covered. Only the
        // change to COMPLETE reports the completion.
        if (getState() == COMPLETE) return;
        headers = getStoredHeaders();
        if (!headers) {
            LOG4CXX_ERROR(logger(), "Null headers in checkCompleted.");
            return;
        }
        const int64_t size = getFileSize();
        // With a size of 1000 the available bytes must contain 0 to 999; after requests for 0-499
        // and 500-999, the first to end returns below and the second completes. Size 0 has no last
        // byte to test, so it is complete at once. With a negative, unknown size, the end of a 200
        // response counts as the end of the file, while a 206 does not.
        bool complete;
        if (size > 0)
            complete = getAvailableBytes().contains(int64_t{0}, size - 1);
        else if (size == 0)
            complete = true;
        else
            complete = headers->getResponseCode() == 200;
        if (!complete) return;
        setState(COMPLETE);
    }
    auto raf = getRaf();
    // Held across the closed check and the commit, so a close made under the same lock cannot fall
    // between them.
    platform::Synchronized io(*raf->getIoLock());
    if (raf->isClosed()) return;
    const util::RangeSet available = getAvailableBytes();
    // With 0 to 999 available, the commit starts at 999, overlapping one byte already committed,
    // and runs on past the end. With nothing available, as for an empty file, it starts at 0.
    const int64_t last = available.isEmpty() ? 0 : available.getLast().getMax();
    raf->commit(util::Range(last, true));
    dispatch_->fireDownloadCompleted(std::make_shared<kelvra::event::DownloadEvent>(self(), getUrl(), headers));
}

}  // namespace durovoveziz
