/*
 * Passes one result, headers or an error, from the client's dispatch thread to waiting request
 * threads. listen() registers the two listeners; their calls end in setHeaders or setException,
 * which store the result under the monitor and wake the waiters. waitForHeaders looks at the
 * headers before the error, so an error stored after the headers does no harm. It takes the
 * listeners off once a result is there, and the stored result then answers later calls.
 */
#include "kelvrautil/KelvraHeaderExtractor.h"

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <string>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.KelvraHeaderExtractor");
    return l;
}

// Wraps the cause so that waiters get an IOException whatever the engine threw. The fallback text
// is used without a cause, or for one that is not a std::exception.
std::exception_ptr ioError(const std::exception_ptr& cause, const char* otherwise) {
    if (!cause) return std::make_exception_ptr(platform::IOException(otherwise));
    std::string text;
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        text = platform::describe(e);
    } catch (...) {
        text = otherwise;
    }
    return std::make_exception_ptr(platform::IOException(text, cause));
}

std::string identity(const kelvra::KelvraClient* c) {
    return std::to_string(reinterpret_cast<uintptr_t>(c));
}

}  // namespace

class KelvraHeaderExtractor::KelvraClientDownloadAdapter : public kelvra::event::DownloadAdapter {
public:
    explicit KelvraClientDownloadAdapter(std::weak_ptr<KelvraHeaderExtractor> e) : e_(std::move(e)) {}

    void downloadFailed(const kelvra::event::DownloadEvent& ev) override {
        if (auto e = e_.lock()) e->setException(ioError(ev.getException(), "download failed"));
    }
    void downloadCanceled(const kelvra::event::DownloadEvent& ev) override {
        if (auto e = e_.lock()) e->setException(ioError(ev.getException(), "download canceled"));
    }
    void downloadCompleted(const kelvra::event::DownloadEvent&) override {
        // A normal download ends here too, after its headers came. The error is stored then as
        // well, but waitForHeaders returns the headers first.
        if (auto e = e_.lock())
            e->setException(std::make_exception_ptr(
                platform::IOException("Download completed without ever connecting to a source.")));
    }

private:
    // Weak: the client's dispatch holds this adapter, and the extractor the client.
    std::weak_ptr<KelvraHeaderExtractor> e_;
};

KelvraHeaderExtractor::KelvraHeaderExtractor(std::shared_ptr<kelvra::KelvraClient> client) : wrc_(std::move(client)) {
    if (!wrc_) throw platform::NullPointerException("Detected null KelvraClient");
}

KelvraHeaderExtractor::~KelvraHeaderExtractor() = default;

void KelvraHeaderExtractor::listen() {
    // This calls a virtual method and takes weak_from_this(), so it works only once the derived
    // object exists and a shared_ptr owns it.
    std::shared_ptr<kelvra::event::ConnectListener> cl = getConnectListener();
    auto dl = std::make_shared<KelvraClientDownloadAdapter>(weak_from_this());
    {
        platform::Synchronized sync(monitor_);
        cl_ = cl;
        dl_ = dl;
    }
    // Outside the monitor: a registration takes the dispatch's lock, and the
    // dispatch thread may be about to call setHeaders.
    if (cl) wrc_->addConnectListener(cl);
    wrc_->addDownloadListener(dl);
}

void KelvraHeaderExtractor::setHeaders(const net::EndToEndHeaders& headers) {
    platform::Synchronized sync(monitor_);
    // A later call replaces the earlier headers. Several threads may be waiting, hence notifyAll.
    headers_ = headers;
    monitor_.notifyAll();
}

void KelvraHeaderExtractor::setException(std::exception_ptr ioe) {
    platform::Synchronized sync(monitor_);
    ioe_ = std::move(ioe);
    monitor_.notifyAll();
}

std::optional<net::EndToEndHeaders> KelvraHeaderExtractor::getHeaders() const {
    platform::Synchronized sync(monitor_);
    return headers_;
}

void KelvraHeaderExtractor::setCloseCheckMillis(int64_t millis) {
    platform::Synchronized sync(monitor_);
    // Zero or less restores the default, so the timed wait below gets a positive time. The wait
    // reads the value on each round, so a change takes effect from the next one.
    closeCheckMillis_ = millis > 0 ? millis : DEFAULT_CLOSE_CHECK_MILLIS;
}

int64_t KelvraHeaderExtractor::getCloseCheckMillis() const {
    platform::Synchronized sync(monitor_);
    return closeCheckMillis_;
}

void KelvraHeaderExtractor::removeListeners() {
    // A client that was closed has dropped its registrations already.
    try {
        if (cl_) wrc_->removeConnectListener(cl_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Connect listener already gone: " << platform::describe(e));
    }
    // A separate try, so that a failed removal of the first listener does not leave the second
    // registered.
    try {
        if (dl_) wrc_->removeDownloadListener(dl_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Download listener already gone: " << platform::describe(e));
    }
    // Cleared pointers make a second call do nothing, as happens when two threads were waiting.
    cl_.reset();
    dl_.reset();
}

net::EndToEndHeaders KelvraHeaderExtractor::waitForHeaders() {
    platform::Synchronized sync(monitor_);
    if (headers_) return *headers_;
    if (ioe_) std::rethrow_exception(ioe_);
    // Reached only without a result, so the pointers cleared by an earlier finished wait do not
    // trigger it. A derived class that supplied no connect listener does.
    if (!cl_ || !dl_) throw platform::IllegalStateException("Header extractor improperly configured");
    LOG4CXX_DEBUG(logger(), "Waiting for headers on behalf of " << identity(wrc_.get()));
    try {
        while (!headers_ && !ioe_) {
            // The client is asked only after a wait that ran out with no result stored, so a
            // result that came in time is not replaced by the closed error.
            if (!monitor_.wait(closeCheckMillis_) && !headers_ && !ioe_ && wrc_->isClosed())
                ioe_ = std::make_exception_ptr(
                    platform::IOException("Download closed without ever connecting to a source."));
        }
    } catch (const platform::InterruptedException& e) {
        // Only this wait ends: the listeners stay, so that a later wait (or
        // another thread's) still learns of the headers or the end.
        if (!headers_ && !ioe_) throw platform::InterruptedIOException(e.getMessage());
        // The answer came with the interrupt: it is given, and the
        // interrupt is kept for the caller.
        platform::ThreadState::current()->interrupt();
    }
    removeListeners();
    if (headers_) {
        LOG4CXX_DEBUG(logger(), "Received headers on behalf of " << identity(wrc_.get()));
        return *headers_;
    }
    // The loop ended without headers, so ioe_ is set here.
    std::rethrow_exception(ioe_);
}

}  // namespace kelvrautil
