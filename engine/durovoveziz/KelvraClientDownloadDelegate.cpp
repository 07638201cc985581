/*
 * Runs one cached download on top of a Kelvra client: it feeds verified byte ranges into the base
 * delegate, waits for the response headers and passes scheduling, finishing and listener calls on
 * to the client. create builds the object and then wires its listeners, which the other methods
 * depend on. Verification events arrive through a forwarder until the verification ends; close
 * takes the rate notifier off, closes the base part and then the client. Calls that change the
 * goal or schedule ranges run under the client's own lock.
 */
#include "durovoveziz/KelvraClientDownloadDelegate.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizHeaderExtractor.h"
#include "durovoveziz/DurovoVezizRateNotifier.h"
#include "durovoveziz/UserNotifier.h"
#include "io/CommitRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/event/VerificationEvent.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <any>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.KelvraClientDownloadDelegate");
    return l;
}

// The pointer form of any_cast yields null for an unset attribute or one of another type, so the
// result is then no notifier and not an exception. The stored type has to be exactly this
// shared_ptr.
std::shared_ptr<UserNotifier> userNotifierOf(const DurovoVezizContext& context) {
    const std::any value = context.getAttribute(UserNotifier::ATTRIBUTE_KEY);
    if (const auto* notifier = std::any_cast<std::shared_ptr<UserNotifier>>(&value)) return *notifier;
    return nullptr;
}

}  // namespace

// Stands in for the delegate as the client's listener. The delegate owns the client, so a strong
// reference back from here could keep both alive for good. Each event locks the weak pointer,
// which holds the delegate for the length of the call; once the delegate is gone, events are
// dropped.
class KelvraClientDownloadDelegate::VerificationForwarder : public kelvra::event::VerificationListener {
public:
    explicit VerificationForwarder(std::weak_ptr<KelvraClientDownloadDelegate> delegate)
        : delegate_(std::move(delegate)) {}
    void bytesVerified(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->bytesVerified(e);
    }
    void bytesCorrupted(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->bytesCorrupted(e);
    }
    void verificationCompleted(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->verificationCompleted(e);
    }
    void verificationFailed(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->verificationFailed(e);
    }
    void verificationCanceled(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->verificationCanceled(e);
    }
    void verificationStalled(const kelvra::event::VerificationEvent& e) override {
        if (auto d = delegate_.lock()) d->verificationStalled(e);
    }

private:
    const std::weak_ptr<KelvraClientDownloadDelegate> delegate_;
};

KelvraClientDownloadDelegate::KelvraClientDownloadDelegate(std::shared_ptr<kelvra::KelvraClient> client,
                                                           int64_t fileSize, const platform::URL& url,
                                                           std::string fileName,
                                                           std::shared_ptr<DurovoVezizContext> context)
    : AbstractDownloadDelegate(url, std::move(fileName), std::move(context)), client_(std::move(client)) {
    if (!client_) throw platform::NullPointerException("Null client");
    setFileSize(fileSize);
}

KelvraClientDownloadDelegate::~KelvraClientDownloadDelegate() = default;

// Construction takes two steps because listen calls shared_from_this, which works only once a
// shared_ptr owns the object, so not yet in the constructor.
std::shared_ptr<KelvraClientDownloadDelegate> KelvraClientDownloadDelegate::create(
    std::shared_ptr<kelvra::KelvraClient> client, int64_t fileSize, const platform::URL& url,
    std::vector<std::string> sourceUris, std::string fileName, std::shared_ptr<DurovoVezizContext> context) {
    std::shared_ptr<KelvraClientDownloadDelegate> d(
        new KelvraClientDownloadDelegate(std::move(client), fileSize, url, std::move(fileName), context));
    d->listen(std::move(sourceUris));
    return d;
}

void KelvraClientDownloadDelegate::listen(std::vector<std::string> sourceUris) {
    forwarder_ = std::make_shared<VerificationForwarder>(
        std::static_pointer_cast<KelvraClientDownloadDelegate>(shared_from_this()));
    {
        // The flag is set before the listener is added. Were it set afterwards, a completion event
        // arriving in between would find it false and skip the removal, leaving the forwarder
        // registered.
        std::lock_guard<std::mutex> guard(forwarderLock_);
        forwarderRegistered_ = true;
    }
    client_->addVerificationListener(forwarder_);
    extractor_ = kelvrautil::KelvraHeaderExtractor::create<DurovoVezizHeaderExtractor>(client_, getUrl(),
                                                                                       std::move(sourceUris));
    auto context = getContext();
    std::shared_ptr<UserNotifier> notifier = context ? userNotifierOf(*context) : nullptr;
    // Without a context the notifier is still created, with a null timer and no user notifier,
    // because close uses it unconditionally.
    rateNotifier_ = std::make_shared<DurovoVezizRateNotifier>(
        getUrl(), context ? context->getTimer() : nullptr, std::move(notifier));
    client_->addDownloadListener(rateNotifier_);
    client_->addVerificationListener(rateNotifier_);
}

std::shared_ptr<net::HttpHeaders> KelvraClientDownloadDelegate::waitForHeaders() {
    // The time-out hands the extractor the error, which ends its wait with
    // it; headers that came first still win.
    std::weak_ptr<DurovoVezizHeaderExtractor> extractor = extractor_;
    const std::string message = headerTimeoutMessage();
    // Armed before the wait starts, so the wait is covered from its beginning. The callback holds
    // the extractor weakly and does nothing if it is gone.
    auto deadline = armHeaderTimeout([extractor, message] {
        if (auto e = extractor.lock()) e->setException(std::make_exception_ptr(platform::IOException(message)));
    });
    WaiterCount counted(*this);
    net::EndToEndHeaders h;
    try {
        h = extractor_->waitForHeaders();
    } catch (...) {
        // Only when disarm() returns true is the failure handled as the header time-out, with a
        // warning and a close. Any other failure is passed on with the delegate left open.
        if (deadline && deadline->disarm()) {
            LOG4CXX_WARN(logger(), message);
            try {
                // An error from closing is only logged, so that the caller still receives the
                // exception that ended the wait.
                close();
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Closing after the header time-out failed: " << platform::describe(e));
            }
        }
        throw;
    }
    if (deadline) deadline->disarm();
    setHeaders(h);
    return std::make_shared<net::EndToEndHeaders>(h);
}

// Picks up headers the extractor has by now, without waiting. Headers stored earlier are kept, and
// if there are none yet nothing changes.
void KelvraClientDownloadDelegate::takeExtractedHeaders() {
    if (getStoredHeaders()) return;
    if (std::optional<net::EndToEndHeaders> h = extractor_->getHeaders()) setHeaders(*h);
}

// Stores newly extracted headers first, so the base class answers with them in place.
int64_t KelvraClientDownloadDelegate::getFileSize() {
    takeExtractedHeaders();
    return AbstractDownloadDelegate::getFileSize();
}

void KelvraClientDownloadDelegate::download() {
    client_->downloadOnDemand(getRaf());
    // The client counts only the bytes it fetches itself. A resumed file's
    // goal leaves out what the file held already, or the download would
    // never be complete: its entry would stay live, its client open, until
    // the store purged it.
    util::RangeSet held = getInitialAvailableBytes();
    // A download that starts from nothing keeps the client's own goal.
    if (held.isEmpty()) return;
    util::RangeSet goal(util::Range(int64_t{0}, true));
    // If the file already held bytes 0 to 99, these leave the goal and the client has only the
    // rest to fetch.
    goal.remove(held);
    LOG4CXX_DEBUG(logger(), "Resumed download, goal " << goal.toString());
    platform::Synchronized sync(client_->getLock());
    client_->getDownloader()->setGoal(goal);
}

void KelvraClientDownloadDelegate::schedule(const util::Range& range) {
    platform::Synchronized sync(client_->getLock());
    client_->schedule(util::RangeSet(range));
}

// With a goal, the lock spans the completeness check, the new goal and the finishing call, so
// nobody else holding the client's lock can step in between. A download that is already complete
// keeps its goal. Without a goal the client is simply told to finish.
void KelvraClientDownloadDelegate::finish(const std::optional<util::RangeSet>& goal) {
    if (!goal) {
        LOG4CXX_DEBUG(logger(), "Calling finish() with no goal set.");
        client_->finishDownload();
        return;
    }
    LOG4CXX_DEBUG(logger(), "Calling finish() with goal - " << goal->toString());
    platform::Synchronized sync(client_->getLock());
    const auto& downloader = client_->getDownloader();
    if (!downloader->getDownloadManager()->isDownloadComplete()) downloader->setGoal(*goal);
    client_->finishDownload();
}

std::shared_ptr<platform::InputStream> KelvraClientDownloadDelegate::getInputStream() {
    platform::Synchronized sync(client_->getLock());
    return client_->openStream();
}

// Hands out the same monitor that schedule, finish and getInputStream take, so a caller holding it
// excludes them on other threads.
platform::Monitor& KelvraClientDownloadDelegate::getLock() { return client_->getLock(); }

// Asked of the downloader on every call and not kept here, as is the content verifier below.
std::shared_ptr<kelvra::verifier::HeaderVerifier> KelvraClientDownloadDelegate::getHeaderVerifier() {
    return client_->getDownloader()->getHeaderVerifier();
}

std::shared_ptr<kelvra::verifier::ContentVerifier> KelvraClientDownloadDelegate::getContentVerifier() {
    return client_->getDownloader()->getContentVerifier();
}

void KelvraClientDownloadDelegate::addDownloadListener(
    const std::shared_ptr<kelvra::event::DownloadListener>& listener) {
    client_->addDownloadListener(listener);
}

void KelvraClientDownloadDelegate::removeDownloadListener(
    const std::shared_ptr<kelvra::event::DownloadListener>& listener) {
    client_->removeDownloadListener(listener);
}

void KelvraClientDownloadDelegate::addVerificationListener(
    const std::shared_ptr<kelvra::event::VerificationListener>& listener) {
    client_->addVerificationListener(listener);
}

// The step that makes downloaded data count as available: only verified ranges are added. An event
// without a range adds nothing.
void KelvraClientDownloadDelegate::bytesVerified(const kelvra::event::VerificationEvent& e) {
    if (e.getRange()) addAvailableBytes(*e.getRange());
}

// The flag lets the first ending event do the removal and turns later ones into no-ops. The mutex
// covers only the flag and is released before the client is called, so no client code runs while
// it is held.
void KelvraClientDownloadDelegate::stopVerificationEvents() {
    {
        std::lock_guard<std::mutex> guard(forwarderLock_);
        if (!forwarderRegistered_) return;
        forwarderRegistered_ = false;
    }
    try {
        client_->removeVerificationListener(forwarder_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Verification listener already gone: " << platform::describe(e));
    }
}

// Completion, failure and cancellation all end the flow of verified ranges in the same way; a
// stall or a corrupted range does not unregister the forwarder here.
void KelvraClientDownloadDelegate::verificationCompleted(const kelvra::event::VerificationEvent&) {
    stopVerificationEvents();
}

void KelvraClientDownloadDelegate::verificationFailed(const kelvra::event::VerificationEvent&) {
    stopVerificationEvents();
}

void KelvraClientDownloadDelegate::verificationCanceled(const kelvra::event::VerificationEvent&) {
    stopVerificationEvents();
}

// Concurrent calls go through one at a time, and one that finds the state CLOSED returns at once.
// The mutex is not recursive, so nothing called from here may call close again on the same thread.
void KelvraClientDownloadDelegate::close() {
    std::lock_guard<std::mutex> closing(closeLock_);
    if (getState() == CLOSED) return;
    // A client closed already has dropped every registration.
    try {
        client_->removeDownloadListener(rateNotifier_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Rate notifier already gone: " << platform::describe(e));
    }
    // Has its own try block, so a failure to remove the first registration does not skip the
    // second.
    try {
        client_->removeVerificationListener(rateNotifier_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Rate notifier already gone: " << platform::describe(e));
    }
    // Closed after both removals were tried, so that the client no longer has it registered as a
    // listener by then.
    rateNotifier_->close();
    doClose();
    // The states are compared by order: a client at CLOSED or beyond is not closed again.
    if (client_->getState() < kelvra::KelvraClient::CLOSED) client_->close(false);
}

}  // namespace durovoveziz
