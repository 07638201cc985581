/*
 * Tells whether a host name resolves, with a time limit that getaddrinfo itself does not offer.
 * Each lookup runs on its own helper thread while the caller waits on a monitor; a caller that
 * gives up leaves the helper running. Helpers are counted until their lookup ends, and new
 * requests are refused at the limit, so hanging lookups cannot pile up threads without bound.
 */
#include "tandrix/SystemHostResolver.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace tandrix {

// Held by shared_ptr and captured by each helper, so a helper that outlives the resolver still has
// a valid counter to decrement.
struct SystemHostResolver::Pending {
    mutable std::mutex lock;
    int32_t count = 0;
};

namespace {

// One lookup's answer, shared by the helper and the caller, who may leave first.
struct Call {
    // Guards done and result.
    platform::Monitor monitor;
    bool done = false;
    SystemHostResolver::Result result;
};

}  // namespace

std::shared_ptr<SystemHostResolver> SystemHostResolver::getDefault() {
    // The timeout property is read once, at the first call; later changes to it do not reach this
    // instance.
    static const std::shared_ptr<SystemHostResolver> resolver = std::make_shared<SystemHostResolver>(
        platform::SystemProperties::getLong(TIMEOUT_PROPERTY, DEFAULT_TIMEOUT), &getaddrinfoLookup);
    return resolver;
}

SystemHostResolver::SystemHostResolver(int64_t timeoutMillis, Lookup lookup)
    : timeoutMillis_(timeoutMillis), lookup_(std::move(lookup)), pending_(std::make_shared<Pending>()) {
    if (!lookup_) throw platform::NullPointerException("lookup");
}

int32_t SystemHostResolver::getPendingCount() const {
    std::lock_guard<std::mutex> guard(pending_->lock);
    return pending_->count;
}

bool SystemHostResolver::resolves(const std::string& name) {
    {
        std::lock_guard<std::mutex> guard(pending_->lock);
        // Test and increment share one lock hold, so concurrent callers cannot overshoot the
        // limit. Lookups whose callers have timed out still count.
        if (pending_->count >= MAX_PENDING) throw platform::IOException("Too many name lookups pending");
        ++pending_->count;
    }
    auto call = std::make_shared<Call>();
    try {
        // The helper captures copies and shared pointers, not this or references to the caller's
        // locals, as both may be gone before the lookup returns.
        auto thread = platform::Thread::create(
            [call, pending = pending_, lookup = lookup_, name] {
                Result result;
                try {
                    result = lookup(name);
                } catch (const std::exception& e) {
                    // Exceptions become a FAILED answer, so the waiting caller learns of them at
                    // once instead of running into the timeout.
                    result = Result{Answer::FAILED, e.what()};
                } catch (...) {
                    result = Result{Answer::FAILED, "unknown error"};
                }
                {
                    platform::Synchronized sync(call->monitor);
                    call->result = std::move(result);
                    call->done = true;
                    call->monitor.notifyAll();
                }
                std::lock_guard<std::mutex> guard(pending->lock);
                // The slot is freed after the caller is notified, so getPendingCount may still
                // include a lookup whose resolves call has just returned.
                --pending->count;
            },
            "Name Lookup: " + name);
        thread->setDaemon(true);
        thread->start();
    } catch (...) {
        std::lock_guard<std::mutex> guard(pending_->lock);
        // The helper did not start and will not free its slot, so it is given back here.
        --pending_->count;
        throw;
    }

    // Read once, so the deadline and the timeout message agree even if the value changes
    // meanwhile.
    const int64_t timeout = timeoutMillis_.load();
    auto deadline = platform::Deadline::after(timeout);
    platform::Synchronized sync(call->monitor);
    try {
        while (!call->done && platform::Deadline::Clock::now() < deadline) call->monitor.waitUntil(deadline);
    } catch (const platform::InterruptedException&) {
        // Only the wait ends here; the helper runs on and keeps its slot until the lookup returns.
        throw platform::InterruptedIOException("Name lookup of " + name + " interrupted", std::current_exception());
    }
    // The flag decides, not the clock: an answer that arrives just at the deadline is still used.
    if (!call->done)
        throw platform::SocketTimeoutException("Name lookup of " + name + " timed out after " +
                                               std::to_string(timeout) + " ms");
    switch (call->result.answer) {
        case Answer::FOUND: return true;
        case Answer::NO_SUCH_HOST: return false;
        default: throw platform::IOException("Name lookup of " + name + " failed: " + call->result.error);
    }
}

SystemHostResolver::Result SystemHostResolver::getaddrinfoLookup(const std::string& name) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 alike; naming one socket type avoids getting each address once per
    // type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc == 0) {
        bool any = found != nullptr;
        ::freeaddrinfo(found);
        return any ? Result{Answer::FOUND, {}} : Result{Answer::NO_SUCH_HOST, {}};
    }
    // Only codes that mean the name or its addresses do not exist become NO_SUCH_HOST. A temporary
    // failure such as EAI_AGAIN ends as FAILED, so resolves throws instead of returning false.
    switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return Result{Answer::NO_SUCH_HOST, {}};
        case EAI_SYSTEM: {
            char text[256];
            // For EAI_SYSTEM the cause is in errno. The returned pointer is used because the GNU
            // strerror_r may leave the buffer unused.
            return Result{Answer::FAILED, ::strerror_r(errno, text, sizeof text)};
        }
        default: return Result{Answer::FAILED, ::gai_strerror(rc)};
    }
}

}  // namespace tandrix
