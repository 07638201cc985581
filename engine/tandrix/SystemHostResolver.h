#pragma once
// The platform's name lookup (getaddrinfo) under a time-out. A lookup cannot
// be abandoned once started, so each runs on a helper thread of its own and
// the caller waits for its answer at most the time-out
// ("tandrix.dnsLookupTimeout" ms, default 5000). A helper whose caller gave
// up finishes on its own and only drops its answer. At most MAX_PENDING
// lookups of one resolver run at a time; beyond that a lookup fails at once
// rather than piling up threads behind a name service that does not answer.

#include "tandrix/HostResolver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tandrix {

class SystemHostResolver : public HostResolver {
public:
    enum class Answer { FOUND, NO_SUCH_HOST, FAILED };
    struct Result {
        Answer answer = Answer::FAILED;
        std::string error;  // for FAILED
    };
    // One blocking lookup.
    using Lookup = std::function<Result(const std::string& name)>;

    static constexpr const char* TIMEOUT_PROPERTY = "tandrix.dnsLookupTimeout";
    static constexpr int64_t DEFAULT_TIMEOUT = 5000;
    static constexpr int32_t MAX_PENDING = 8;

    // The process-wide resolver over getaddrinfo, its time-out read from the
    // setting at first use.
    static std::shared_ptr<SystemHostResolver> getDefault();

    SystemHostResolver(int64_t timeoutMillis, Lookup lookup);

    // platform::SocketTimeoutException "Name lookup of " + name + " timed
    // out after " + ms + " ms"; platform::IOException "Name lookup of " +
    // name + " failed: " + reason, or "Too many name lookups pending".
    bool resolves(const std::string& name) override;

    int64_t getTimeout() const { return timeoutMillis_.load(); }
    // For lookups that start afterwards.
    void setTimeout(int64_t timeoutMillis) { timeoutMillis_.store(timeoutMillis); }
    // Helper threads that have not finished yet.
    int32_t getPendingCount() const;

    // getaddrinfo: FOUND with one address or more; NO_SUCH_HOST for a name
    // that does not exist or has no address; FAILED otherwise.
    static Result getaddrinfoLookup(const std::string& name);

private:
    struct Pending;
    std::atomic<int64_t> timeoutMillis_;
    Lookup lookup_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace tandrix
