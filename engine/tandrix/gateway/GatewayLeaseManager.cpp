/*
 * Keeps a lease alive at each registered gateway service by repeating one cycle. Registration puts
 * a first request on the renewal queue, createLease posts it over HTTP, and the lease obtained
 * sets the delay of a timer task that queues the next request. A failed request stands in for a
 * short lease, so the cycle goes on. The service map and the closed flag are shared between
 * threads and guarded by servicesLock_, which is not held during the HTTP exchange. Closing
 * cancels the timer tasks and shuts the queue down, after which no new renewal is scheduled.
 */
#include "tandrix/gateway/GatewayLeaseManager.h"

#include "mesh/LeaseRequest.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/Numbers.h"
#include "platform/OutputStream.h"
#include "platform/URL.h"
#include "platform/UrlEncoding.h"
#include "tandrix/gateway/ResourceManifestSet.h"
#include "util/NameableTimer.h"
#include "util/QueuedExecutor.h"
#include "util/TimerTask.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tandrix::gateway {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.gateway.GatewayLeaseManager");
    return log;
}

// The first line of at most `limit` bytes of the stream (ended by LF, CR or
// CR LF, or by the limit); none when the stream holds nothing.
std::optional<std::string> readFirstLine(platform::InputStream& in, size_t limit) {
    std::string line;
    bool any = false;
    uint8_t buffer[512];
    size_t total = 0;
    while (total < limit) {
        // Asking for no more than the rest of the limit keeps the total within it: with a limit of
        // 600 the reads ask for at most 512 and then, if that filled, 88 bytes.
        const int32_t n = in.read(buffer, 0, static_cast<int32_t>(std::min(sizeof(buffer), limit - total)));
        if (n <= 0) break;
        any = true;
        for (int32_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(buffer[i]);
            // Whatever follows the line end in the buffer is dropped. A stream that starts with a
            // line end gives an empty string, which is distinct from the empty optional of a
            // stream without bytes.
            if (c == '\n' || c == '\r') return line;
            line.push_back(c);
        }
        total += static_cast<size_t>(n);
    }
    if (!any) return std::nullopt;
    return line;
}

}  // namespace

// Each task holds the manager weakly: pending renewals must not keep a
// closed manager alive.
class GatewayLeaseManager::InitialLeaseTask {
public:
    InitialLeaseTask(std::weak_ptr<GatewayLeaseManager> manager, std::string service)
        : manager_(std::move(manager)), service_(std::move(service)) {}
    void operator()() const {
        // The locked pointer keeps the manager alive until createLease returns; if the manager is
        // already gone, the task does nothing.
        if (auto manager = manager_.lock()) manager->createLease(service_);
    }

private:
    std::weak_ptr<GatewayLeaseManager> manager_;
    std::string service_;
};

class GatewayLeaseManager::RenewLeaseTask {
public:
    RenewLeaseTask(std::weak_ptr<GatewayLeaseManager> manager, std::string service)
        : manager_(std::move(manager)), service_(std::move(service)) {}
    void operator()() const {
        if (auto manager = manager_.lock()) manager->createLease(service_);
    }

private:
    std::weak_ptr<GatewayLeaseManager> manager_;
    std::string service_;
};

// Runs when a renewal is due and only passes the work to the renewal queue, so the timer's thread
// does not wait for a gateway's HTTP answer.
class GatewayLeaseManager::RenewalTimerTask : public ::util::TimerTask {
public:
    RenewalTimerTask(std::weak_ptr<GatewayLeaseManager> manager, std::string service)
        : manager_(std::move(manager)), service_(std::move(service)) {}
    void run() override {
        auto manager = manager_.lock();
        if (!manager) return;
        try {
            manager->queue(RenewLeaseTask(manager_, service_));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Unable to schedule for renewal: " << service_ << " " << platform::describe(e));
        }
    }

private:
    std::weak_ptr<GatewayLeaseManager> manager_;
    std::string service_;
};

std::shared_ptr<GatewayLeaseManager> GatewayLeaseManager::create(std::shared_ptr<::util::NameableTimer> timer,
                                                                 std::string n2rBase,
                                                                 std::shared_ptr<ResourceManifestSet> resources) {
    return create(std::move(timer), std::move(n2rBase), std::move(resources), Options{});
}

// The manager has to be owned by a shared_ptr: its tasks are built from weak_from_this(), which
// would be empty otherwise, and they would then do nothing.
std::shared_ptr<GatewayLeaseManager> GatewayLeaseManager::create(std::shared_ptr<::util::NameableTimer> timer,
                                                                 std::string n2rBase,
                                                                 std::shared_ptr<ResourceManifestSet> resources,
                                                                 Options options) {
    return std::shared_ptr<GatewayLeaseManager>(
        new GatewayLeaseManager(std::move(timer), std::move(n2rBase), std::move(resources), std::move(options)));
}

// birthday_ is set through now(), which reads options_.clock, so options_ must stay declared ahead
// of birthday_ in the class. A null timer is accepted only when options_.schedule takes its place.
GatewayLeaseManager::GatewayLeaseManager(std::shared_ptr<::util::NameableTimer> timer, std::string n2rBase,
                                         std::shared_ptr<ResourceManifestSet> resources, Options options)
    : timer_(std::move(timer)),
      options_(std::move(options)),
      birthday_(now()),
      n2rBase_(std::move(n2rBase)),
      resources_(std::move(resources)),
      renewalQueue_(std::make_unique<::util::QueuedExecutor>("GatewayLeaseManager Renewals")) {
    if (!timer_ && !options_.schedule) throw platform::NullPointerException("No timer for the lease renewals");
}

GatewayLeaseManager::~GatewayLeaseManager() { close(); }

int64_t GatewayLeaseManager::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void GatewayLeaseManager::queue(const std::function<void()>& task) { renewalQueue_->execute(task); }

// Repeated calls return early, so the destructor may follow an explicit close. The map is copied
// under the lock and the tasks are cancelled after it is released. An entry is null while its
// first request has not yet led to a scheduled renewal.
void GatewayLeaseManager::close() {
    std::map<std::string, std::shared_ptr<::util::TimerTask>> services;
    {
        platform::Synchronized sync(servicesLock_);
        if (closed_) return;
        closed_ = true;
        services = gatewayAdvertServices_;
    }
    for (auto& [service, task] : services)
        if (task) task->cancel();
    renewalQueue_->shutdownNow();
}

bool GatewayLeaseManager::isRegistered(const std::string& service) const {
    platform::Synchronized sync(servicesLock_);
    return gatewayAdvertServices_.count(service) != 0;
}

// Turns true once the first attempt has scheduled a follow-up, even if that attempt failed. It
// stays true while a renewal runs, because the old task remains in the map until the next one
// replaces it.
bool GatewayLeaseManager::hasRenewal(const std::string& service) const {
    platform::Synchronized sync(servicesLock_);
    auto found = gatewayAdvertServices_.find(service);
    return found != gatewayAdvertServices_.end() && found->second != nullptr;
}

void GatewayLeaseManager::addGatewayAdvertBase(const std::string& service) {
    {
        platform::Synchronized sync(servicesLock_);
        if (closed_ || gatewayAdvertServices_.count(service)) return;
        // The null task marks the service as known before its request is queued; createLease
        // refuses services that are not in the map.
        gatewayAdvertServices_.emplace(service, nullptr);
    }
    try {
        queue(InitialLeaseTask(weak_from_this(), service));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Unable to request lease from '" << service << "':" << e.what());
    }
}

int64_t GatewayLeaseManager::requestedDuration() const {
    const int64_t age = now() - birthday_;
    // The longer the manager has run, the longer the lease it asks for: after two hours it asks
    // for 7200000 ms if that lies within the bounds. The lower bound also covers a negative age
    // after the clock was set back.
    return std::clamp<int64_t>(age, MIN_LEASE, MAX_LEASE);
}

void GatewayLeaseManager::createLease(const std::string& service) {
    {
        platform::Synchronized sync(servicesLock_);
        if (closed_) return;
        if (!gatewayAdvertServices_.count(service)) {
            LOG4CXX_WARN(logger(), "Nothing known about '" << service << "': can't renew it");
            return;
        }
    }
    const int64_t requested = requestedDuration();
    int64_t lease;
    try {
        lease = requestLease(service, requested);
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Unable to request lease from '" << service << "':" << e.getMessage());
        lease = FAILED_LEASE;
    } catch (const std::exception& e) {
        // Any other failure must not end the service's cycle either.
        LOG4CXX_WARN(logger(), "Unable to request lease from '" << service << "':" << e.what());
        lease = FAILED_LEASE;
    }
    const auto delay = static_cast<int64_t>(static_cast<double>(lease) * RENEWAL_FRACTION);
    auto task = std::make_shared<RenewalTimerTask>(weak_from_this(), service);
    // The manager may have been closed during the request, so the flag is checked again.
    // Scheduling and storing under one lock means close either finds this task in the map or has
    // already set the flag seen here.
    platform::Synchronized sync(servicesLock_);
    if (closed_) return;
    if (options_.schedule) {
        options_.schedule(task, delay);
    } else {
        timer_->schedule(task, delay);
    }
    gatewayAdvertServices_[service] = task;
}

int64_t GatewayLeaseManager::readLeaseAnswer(platform::InputStream& in, int64_t requestedDuration) {
    const auto line = readFirstLine(in, MAX_ANSWER_BYTES);
    LOG4CXX_DEBUG(logger(), "Got response: " << line.value_or("null"));
    std::optional<int64_t> granted;
    if (line) granted = platform::Numbers::parseLong(*line);
    if (!granted) throw platform::IOException("Unable to parse response: " + line.value_or("null"));
    // The gateway can shorten the lease but not extend it: asked for 600000 and granted 900000,
    // the result is 600000. A zero or negative grant is raised to MIN_LEASE.
    return std::max(std::min(requestedDuration, *granted), MIN_LEASE);
}

int64_t GatewayLeaseManager::requestLease(const std::string& service, int64_t requestedDuration) {
    platform::URL url(service);
    auto connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(url.openConnection());
    // The exception reaches createLease like any network failure, so such a service is retried
    // too.
    if (!connection) throw platform::IOException("Not an HTTP service: " + service);
    connection->setRequestMethod("POST");
    connection->setDoOutput(true);
    connection->setConnectTimeout(options_.connectTimeoutMillis);
    connection->setReadTimeout(options_.readTimeoutMillis);
    try {
        // The offered resources are keys of the cache, which come from
        // requests and answers: one that cannot be a line of the request is
        // left out rather than failing every lease.
        std::set<std::string> offered = resources_ ? resources_->members() : std::set<std::string>();
        // The set is a local copy, so erasing here leaves the shared resources untouched. The
        // iterator advances only past kept entries, since erase already returns the next one.
        for (auto it = offered.begin(); it != offered.end();) {
            if (mesh::LeaseRequest::isWritableResource(*it)) {
                ++it;
                continue;
            }
            LOG4CXX_WARN(logger(), "Not offering a resource that is not one line of text: "
                                       << platform::UrlEncoding::encode(*it, ":/?#[]@!$&'()*+,;="));
            it = offered.erase(it);
        }
        mesh::LeaseRequest request(n2rBase_, requestedDuration, std::move(offered));
        LOG4CXX_DEBUG(logger(), "Sending: " << request.toString());
        auto body = connection->getOutputStream();
        request.writeExternal(*body);
        // The request body is finished and closed before the answer is asked for.
        body->close();

        auto in = connection->getInputStream();
        int64_t lease;
        try {
            lease = readLeaseAnswer(*in, requestedDuration);
        } catch (...) {
            // The answer stream is closed here before the outer handler disconnects, so an
            // unreadable answer releases both.
            in->close();
            throw;
        }
        in->close();
        connection->disconnect();
        return lease;
    } catch (...) {
        connection->disconnect();
        throw;
    }
}

}  // namespace tandrix::gateway
