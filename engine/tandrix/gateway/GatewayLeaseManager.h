#pragma once
// Leases this engine's cached resources to gateway advertisement services:
// each registered service is told, by a POST of a lease request (the peer
// server's base, the duration asked for, one resource per line), that the
// engine can serve those resources; its answer's first line is the lease it
// grants in milliseconds. Each lease is asked for again after 95 % of it, or
// 285 s after a failure, for as long as the manager runs.
//
// Requests run one at a time on the renewal queue's single thread; renewal
// timers only hand a request over to it. A request asks for the time since
// the manager was made, clamped to one minute .. one day, and the lease is
// never longer than asked nor shorter than a minute.
//
// A gateway is outside input and one silent gateway would hold back every
// other one behind it in the queue, so a request has connect and read
// time-outs and reads at most MAX_ANSWER_BYTES of the answer.
//
// Failures, logged: "Unable to request lease from '<url>':<message>"
// (warning; unreachable, error status, an answer that is not a number),
// "Nothing known about '<url>': can't renew it", "Unable to schedule for
// renewal: <url>" (the queue refused the renewal; that cycle ends).
//
// close() (also the destructor) cancels the pending renewals and stops the
// queue; a request under way ends with its connection.

#include "platform/Monitor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class InputStream;
}

namespace util {
class NameableTimer;
class QueuedExecutor;
class TimerTask;
}  // namespace util

namespace tandrix::gateway {

class ResourceManifestSet;

class GatewayLeaseManager : public std::enable_shared_from_this<GatewayLeaseManager> {
public:
    static constexpr int64_t MIN_LEASE = 60000;
    static constexpr int64_t MAX_LEASE = 86400000;
    static constexpr int64_t FAILED_LEASE = 300000;
    static constexpr double RENEWAL_FRACTION = 0.95;
    static constexpr size_t MAX_ANSWER_BYTES = 4096;
    static constexpr int32_t DEFAULT_TIMEOUT_MILLIS = 30000;

    // Runs the task once after the delay (ms).
    using Schedule = std::function<void(const std::shared_ptr<::util::TimerTask>& task, int64_t delayMillis)>;
    // Milliseconds since 1970.
    using Clock = std::function<int64_t()>;

    struct Options {
        // Empty: the wall clock.
        Clock clock;
        // Empty: the timer given to create.
        Schedule schedule;
        int32_t connectTimeoutMillis = DEFAULT_TIMEOUT_MILLIS;
        int32_t readTimeoutMillis = DEFAULT_TIMEOUT_MILLIS;
    };

    class InitialLeaseTask;
    class RenewalTimerTask;
    class RenewLeaseTask;

    static std::shared_ptr<GatewayLeaseManager> create(std::shared_ptr<::util::NameableTimer> timer,
                                                       std::string n2rBase,
                                                       std::shared_ptr<ResourceManifestSet> resources);
    static std::shared_ptr<GatewayLeaseManager> create(std::shared_ptr<::util::NameableTimer> timer,
                                                       std::string n2rBase,
                                                       std::shared_ptr<ResourceManifestSet> resources,
                                                       Options options);
    ~GatewayLeaseManager();
    GatewayLeaseManager(const GatewayLeaseManager&) = delete;
    GatewayLeaseManager& operator=(const GatewayLeaseManager&) = delete;

    // Registers the service once and queues its first lease request.
    void addGatewayAdvertBase(const std::string& service);
    // Requests one lease and schedules its renewal (on the renewal queue).
    void createLease(const std::string& service);
    // The lease granted; platform::IOException when the service cannot be
    // asked or its answer is not a number ("Unable to parse response: " +
    // the first line, "null" when there is none).
    int64_t requestLease(const std::string& service, int64_t requestedDuration);
    // The lease an answer grants for the duration asked: its first line (of
    // at most MAX_ANSWER_BYTES) as a decimal number, bounded by what was
    // asked and one minute; platform::IOException as for requestLease.
    static int64_t readLeaseAnswer(platform::InputStream& in, int64_t requestedDuration);
    // The duration a request made now asks for.
    int64_t requestedDuration() const;

    void close();

    const std::string& getN2rBase() const { return n2rBase_; }
    int64_t getBirthday() const { return birthday_; }
    // Whether the service is registered, and whether its renewal is pending.
    bool isRegistered(const std::string& service) const;
    bool hasRenewal(const std::string& service) const;
    // The renewal queue (tests wait for it to run dry).
    ::util::QueuedExecutor& getRenewalQueue() { return *renewalQueue_; }

private:
    GatewayLeaseManager(std::shared_ptr<::util::NameableTimer> timer, std::string n2rBase,
                        std::shared_ptr<ResourceManifestSet> resources, Options options);
    int64_t now() const;
    void queue(const std::function<void()>& task);

    const std::shared_ptr<::util::NameableTimer> timer_;
    const Options options_;
    const int64_t birthday_;
    const std::string n2rBase_;
    const std::shared_ptr<ResourceManifestSet> resources_;
    const std::unique_ptr<::util::QueuedExecutor> renewalQueue_;

    mutable platform::Monitor servicesLock_;
    // Service URL -> its pending renewal, none before the first lease.
    std::map<std::string, std::shared_ptr<::util::TimerTask>> gatewayAdvertServices_;
    bool closed_ = false;
};

}  // namespace tandrix::gateway
