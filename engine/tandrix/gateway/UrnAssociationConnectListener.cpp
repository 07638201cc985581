/*
 * Links the URNs that a gateway's answer names in X-Content-URN to the cache entry of the
 * authority URL behind that gateway. associateGatewayUrns must first record which authority a
 * gateway URN stands for; connected looks it up and queues one LinkTask per header value. On the
 * link queue maybeLink then links the pair, asks the LAN, drops the value, or has the timer start
 * a RetryTask that queues the next attempt. Pairs already dealt with are remembered in
 * alreadyLinked_, whose lock is held over check and record so that a pair is not handled twice at
 * once.
 */
#include "tandrix/gateway/UrnAssociationConnectListener.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "kelvra/event/ConnectEvent.h"
#include "micp/MicpCommunicator.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "store/AbstractObjectStore.h"
#include "tandrix/TandrixLoader.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"

#include <cctype>
#include <functional>

namespace tandrix::gateway {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.gateway.UrnAssociationConnectListener");
    return l;
}

// Only the text is lowered, so the prefix must be given in lower case: "URN:x" matches "urn:", but
// nothing would match "URN:".
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // The cast is needed because tolower is undefined for a negative char.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

using MetadataStore = store::ObjectStore<const net::EndToEndHeaders>;
using AbstractMetadataStore = store::AbstractObjectStore<const net::EndToEndHeaders>;

}  // namespace

// --- maps -------------------------------------------------------------------

size_t UrnAssociationConnectListener::AlreadyLinkedMap::PairHash::operator()(
    const std::pair<std::string, std::string>& p) const noexcept {
    // The first hash is mixed into the second before the XOR. A plain XOR would give 0 for every
    // pair of equal strings and the same value for (a, b) and (b, a).
    const size_t a = std::hash<std::string>()(p.first);
    return a ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool UrnAssociationConnectListener::AlreadyLinkedMap::contains(const std::string& uri, const std::string& urn) {
    std::lock_guard<std::mutex> guard(lock_);
    // The public methods lock and then call the Locked forms. The mutex is not recursive, so code
    // that already holds it, such as maybeLink, must use the Locked forms or it would block on
    // itself.
    return containsLocked(uri, urn);
}

void UrnAssociationConnectListener::AlreadyLinkedMap::add(const std::string& uri, const std::string& urn) {
    std::lock_guard<std::mutex> guard(lock_);
    addLocked(uri, urn);
}

// The caller holds the map's lock, and keeps it if a later addLocked depends on the answer.
bool UrnAssociationConnectListener::AlreadyLinkedMap::containsLocked(const std::string& uri, const std::string& urn) {
    return map_.find({uri, urn}) != nullptr;
}

void UrnAssociationConnectListener::AlreadyLinkedMap::addLocked(const std::string& uri, const std::string& urn) {
    map_.put({uri, urn}, true);
}

size_t UrnAssociationConnectListener::AlreadyLinkedMap::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return map_.size();
}

std::optional<std::string> UrnAssociationConnectListener::GatewayUrnMap::get(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so the result stays valid after the lock is released and the entry changes.
    return map_.get(key);
}

void UrnAssociationConnectListener::GatewayUrnMap::put(const std::string& key, const std::string& authority) {
    std::lock_guard<std::mutex> guard(lock_);
    map_.put(key, authority);
}

size_t UrnAssociationConnectListener::GatewayUrnMap::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return map_.size();
}

// --- tasks ------------------------------------------------------------------

// One attempt on the link queue; holds the listener weakly, so a queued
// attempt never keeps it alive.
class UrnAssociationConnectListener::LinkTask {
public:
    LinkTask(std::weak_ptr<UrnAssociationConnectListener> owner, std::string uri, std::string urn, int32_t attempt)
        : owner_(std::move(owner)), uri_(std::move(uri)), urn_(std::move(urn)), attempt_(attempt) {}

    void operator()() const {
        // The strong reference keeps the listener alive for the whole attempt. If it turns out to
        // be the last one, the destructor runs here on the queue's own thread, which close allows
        // for.
        auto owner = owner_.lock();
        if (!owner) return;
        try {
            owner->maybeLink(uri_, urn_, attempt_);
        } catch (const platform::IOException& e) {
            // The exception has left maybeLink before its retry step, so a pair that fails this
            // way is not tried again by this task.
            LOG4CXX_WARN(logger(), "Unable link '" << uri_ << "' => '" << urn_ << "':" << e.what());
        }
    }

private:
    std::weak_ptr<UrnAssociationConnectListener> owner_;
    std::string uri_;
    std::string urn_;
    int32_t attempt_;
};

// Hands the next attempt of a pair to the link queue when it fires.
class UrnAssociationConnectListener::RetryTask : public ::util::TimerTask {
public:
    RetryTask(std::weak_ptr<UrnAssociationConnectListener> owner, std::string uri, std::string urn, int32_t attempt)
        : owner_(std::move(owner)), uri_(std::move(uri)), urn_(std::move(urn)), attempt_(attempt) {}

    void run() override {
        auto owner = owner_.lock();
        if (!owner) return;
        try {
            // The attempt number goes up here, not in maybeLink. The timer thread, which may be
            // shared with other users, only queues the work and does no store access itself.
            owner->enqueue(uri_, urn_, attempt_ + 1);
        } catch (const platform::InterruptedException& e) {
            LOG4CXX_ERROR(logger(), "Unable to re-enqueue for addition: " << uri_ << " " << platform::describe(e));
        } catch (const platform::IllegalStateException&) {
            // closed meanwhile
        }
    }

private:
    std::weak_ptr<UrnAssociationConnectListener> owner_;
    std::string uri_;
    std::string urn_;
    int32_t attempt_;
};

// --- listener ---------------------------------------------------------------

std::shared_ptr<UrnAssociationConnectListener> UrnAssociationConnectListener::create(
    const std::shared_ptr<durovoveziz::DurovoVezizContext>& context) {
    return create(context, nullptr, RETRY_DELAY_MILLIS);
}

std::shared_ptr<UrnAssociationConnectListener> UrnAssociationConnectListener::create(
    const std::shared_ptr<durovoveziz::DurovoVezizContext>& context, std::shared_ptr<::util::NameableTimer> retries,
    int64_t retryDelayMillis) {
    if (!context) throw platform::NullPointerException("context");
    bool own = false;
    if (!retries) {
        // The timer is chosen in order: the one passed in, the one shared through the context,
        // else a new one. The pointer form of any_cast gives null for a missing attribute or
        // another type instead of throwing.
        const std::any shared = context->getAttribute(TandrixLoader::TIMER_ATTRIBUTE_KEY);
        if (const auto* timer = std::any_cast<std::shared_ptr<::util::NameableTimer>>(&shared)) retries = *timer;
    }
    if (!retries) {
        retries = std::make_shared<::util::NameableTimer>("UrnAssociationConnectListenerRetries", true);
        // Set only for a timer made here, so that close does not cancel one that others still use.
        own = true;
    }
    // The listener has to be owned by a shared_ptr: tasks get weak_from_this, which would
    // otherwise be empty and make each of them return at once.
    return std::shared_ptr<UrnAssociationConnectListener>(
        new UrnAssociationConnectListener(context, std::move(retries), own, retryDelayMillis));
}

// A negative retry delay is taken as 0. The context is locked anew for each use, and its absence
// is handled like a store or communicator that is not there.
UrnAssociationConnectListener::UrnAssociationConnectListener(
    const std::shared_ptr<durovoveziz::DurovoVezizContext>& context, std::shared_ptr<::util::NameableTimer> retries,
    bool ownTimer, int64_t retryDelayMillis)
    : context_(context),
      retries_(std::move(retries)),
      ownTimer_(ownTimer),
      retryDelayMillis_(retryDelayMillis < 0 ? 0 : retryDelayMillis),
      linkQueue_("UrnAssociationLinkQueue") {}

UrnAssociationConnectListener::~UrnAssociationConnectListener() {
    try {
        close();
    } catch (...) {
        // Destructors never throw.
    }
}

void UrnAssociationConnectListener::close() {
    // Stopped before the timer, so a retry that still fires finds a queue that refuses it, which
    // RetryTask ignores.
    linkQueue_.shutdownNow();
    // The last reference can be dropped inside a LinkTask; the worker would then wait for its own
    // end.
    if (!linkQueue_.isWorkerThread()) {
        try {
            linkQueue_.awaitTermination(0);
        } catch (const platform::InterruptedException&) {
            // Puts the interrupt back for the caller, since close does not pass the exception on.
            platform::Thread::currentThread()->interrupt();
        }
    }
    if (ownTimer_) retries_->cancel();
}

void UrnAssociationConnectListener::associateGatewayUrns(const std::string& authority,
                                                         const std::vector<std::string>& gatewayUrns) {
    if (logger()->isDebugEnabled()) {
        std::string list;
        for (const auto& urn : gatewayUrns) list += (list.empty() ? "" : ", ") + urn;
        LOG4CXX_DEBUG(logger(), "associateGatewayUrns(" << authority << " => [" << list << "])");
    }
    // The URN is the key, because connected starts from the gateway URN and needs the authority;
    // several URNs may lead to one authority.
    for (const auto& urn : gatewayUrns) gatewayUrns_.put(urn, authority);
}

void UrnAssociationConnectListener::connected(const kelvra::event::ConnectEvent& e) {
    if (!e.getURL()) return;
    // For a gateway connection this text is the URN itself, the form under which
    // associateGatewayUrns stored it.
    const std::string key = e.getURL()->toExternalForm();
    const std::optional<std::string> authority = gatewayUrns_.get(key);
    if (!authority) {
        // A uuid URN without an authority points to a missing association and earns a warning;
        // other URLs pass through here in normal traffic and are only logged for debugging.
        if (key.rfind("urn:uuid:", 0) == 0) {
            LOG4CXX_WARN(logger(), "We don't know a authority URL for the gateway URN: " << key);
        } else {
            LOG4CXX_DEBUG(logger(), "Not an authority or recognized gateway URN: " << key);
        }
        return;
    }
    const auto& headers = e.getHeaders();
    if (!headers) return;
    auto values = headers->headers("X-Content-URN");
    if (!values) return;
    // The try block sits inside the loop, so a value that cannot be queued does not keep the
    // remaining ones from being queued.
    while (values->hasNext()) {
        const std::string urn = values->next();
        try {
            enqueue(*authority, urn, 0);
        } catch (const platform::InterruptedException& ex) {
            LOG4CXX_WARN(logger(), "Error enqueuing link " << platform::describe(ex));
        } catch (const platform::IllegalStateException& ex) {
            LOG4CXX_DEBUG(logger(), "Link of " << urn << " dropped: " << ex.what());
        }
    }
}

// Throws when the queue is closed or the thread is interrupted; both callers, connected and
// RetryTask, catch this. The task copies both strings, so the arguments need not outlive the call.
void UrnAssociationConnectListener::enqueue(const std::string& uri, const std::string& urn, int32_t attempt) {
    LOG4CXX_DEBUG(logger(), "enqueue link(uri=" << uri << ", urn=" << urn << ")");
    linkQueue_.execute(LinkTask(weak_from_this(), uri, urn, attempt));
}

void UrnAssociationConnectListener::queryLan(const std::string& text) {
    LOG4CXX_DEBUG(logger(), "Micp query for: " << text);
    auto context = context_.lock();
    if (!context) return;
    const std::any attribute = context->getAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY);
    const auto* communicator = std::any_cast<std::shared_ptr<micp::MicpCommunicator>>(&attribute);
    // The first test covers an absent attribute or one of another type, the second an attribute
    // that holds a null pointer. Either way there is no LAN to ask and nothing is logged.
    if (!communicator || !*communicator) return;
    try {
        (*communicator)->enqueueQuery(text);
    } catch (const platform::InterruptedException& e) {
        LOG4CXX_WARN(logger(), "Error sending MICP query " << platform::describe(e));
    } catch (const platform::IllegalStateException& e) {
        LOG4CXX_WARN(logger(), "Error sending MICP query " << platform::describe(e));
    }
}

// Treats a value by its kind: an "http:" name is asked for on the LAN, a URN is linked in the
// metadata store, anything else is dropped for good. A return means the pair is settled; reaching
// the end means that something was not ready yet and the attempt is repeated later.
void UrnAssociationConnectListener::maybeLink(const std::string& uri, const std::string& urn, int32_t attempt) {
    LOG4CXX_DEBUG(logger(), "maybeLink(uri=" << uri << ", urn=" << urn << ", attempt=" << attempt << ")");
    bool linked = false;
    if (urn.rfind("http:", 0) == 0) {
        // Never a key of this entry; only the LAN is asked, once a pair, and
        // only once the authority's headers are stored: a neighbour's answer
        // reaches the download through them, so an answer that came sooner
        // would be dropped and the name never asked again.
        bool ask = false;
        {
            // Held from the check to the record, so two attempts for the same pair cannot both
            // decide to ask.
            std::lock_guard<std::mutex> guard(alreadyLinked_.getLock());
            if (alreadyLinked_.containsLocked(uri, urn)) return;
            auto context = context_.lock();
            std::shared_ptr<MetadataStore> metadata = context ? context->getMetadataStore() : nullptr;
            if (metadata && metadata->peek(uri)) {
                alreadyLinked_.addLocked(uri, urn);
                ask = true;
            } else {
                LOG4CXX_DEBUG(logger(), "Micp query waits for the headers of " << uri);
            }
        }
        // The query goes out after the lock is released, so other attempts need not wait for it.
        // Without stored headers the code falls through to the retry step.
        if (ask) {
            queryLan(urn);
            return;
        }
    } else if (!startsWithIgnoringCase(urn, "urn:")) {
        LOG4CXX_DEBUG(logger(), "Not linking a value that is not a URN: " << urn);
        return;
    } else {
        // Taken before the store's monitor and held over the link. Code that needs both locks must
        // keep this order, or two threads could block each other.
        std::lock_guard<std::mutex> guard(alreadyLinked_.getLock());
        if (alreadyLinked_.containsLocked(uri, urn)) return;
        LOG4CXX_DEBUG(logger(), "link(uri=" << uri << ", urn=" << urn << ")");
        auto context = context_.lock();
        std::shared_ptr<MetadataStore> metadata = context ? context->getMetadataStore() : nullptr;
        // Not final: linked stays false, so the pair is tried again once the delay has passed.
        if (!metadata) {
            LOG4CXX_WARN(logger(), "creating links before DurovoVeziz initalized");
        } else {
            // The look at the URN's owner and the link are one step where the
            // store has a monitor.
            auto* monitored = dynamic_cast<AbstractMetadataStore*>(metadata.get());
            // Held through a pointer because locking is conditional; it is released at the end of
            // this block, before any retry is scheduled.
            std::unique_ptr<platform::Synchronized> sync;
            if (monitored) sync = std::make_unique<platform::Synchronized>(monitored->getMonitor());
            const auto existing = metadata->getEntry(uri);
            const auto owner = existing ? metadata->getEntry(urn) : nullptr;
            // No owner means the URN is free, and an equal id means it already leads to this
            // entry; both go on to the link. Another id is a final refusal: the URN is not taken
            // from its entry, and no retry follows.
            if (existing && owner && owner->getUniqueId() != existing->getUniqueId()) {
                LOG4CXX_WARN(logger(), "Not linking " << urn << " to " << uri
                                                      << ": it already belongs to another cached entry");
                return;
            }
            // The pair is recorded only after the store accepted the link, so a missing entry or a
            // refused link leaves it open for the next attempt.
            if (existing && metadata->link(uri, urn)) {
                alreadyLinked_.addLocked(uri, urn);
                linked = true;
            } else {
                LOG4CXX_DEBUG(logger(), "creating link for URL not yet in metadatastore: " << uri);
            }
        }
    }
    if (linked) {
        LOG4CXX_DEBUG(logger(), "No Micp query for non http URN: " << urn);
        return;
    }
    // Attempts count from 0, so a pair gets MAX_RETRIES + 1 runs. If the limit were 3, attempts 0,
    // 1 and 2 would schedule another, and attempt 3 would give up and report 4 attempts.
    if (attempt + 1 > MAX_RETRIES) {
        LOG4CXX_WARN(logger(), "Unable to link " << uri << " to " << urn << " after " << (attempt + 1)
                                                 << " attempts. Giving up.");
        return;
    }
    LOG4CXX_DEBUG(logger(), "re-enqueue(uri=" << uri << ", urn=" << urn << ", attempt=" << attempt << ")");
    try {
        // Passes the current attempt number on, as RetryTask adds the one. The task holds the
        // listener weakly, so a waiting retry does not delay its destruction.
        retries_->schedule(std::make_shared<RetryTask>(weak_from_this(), uri, urn, attempt), retryDelayMillis_);
    } catch (const platform::IllegalStateException& e) {
        // The timer takes no more tasks, so the pair is given up with this warning.
        LOG4CXX_WARN(logger(), "Unable to schedule a retry of " << uri << ": " << e.what());
    }
}

}  // namespace tandrix::gateway
