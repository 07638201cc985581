#include "util/NetUtil.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"

#include <boost/asio/ip/address_v6.hpp>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace util {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.NetUtil");
    return log;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
NetUtil::Address normalise(const NetUtil::Address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

using AddressList = std::vector<NetUtil::Address>;

// The interfaces are discovered once per process; after that every reader
// shares the one list without a lock.
const AddressList& interfaceAddresses() {
    static const AddressList list = [] {
        AddressList found;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            LOG4CXX_WARN(logger(), "Error discovering local interface names: " << std::strerror(errno));
            return found;
        }
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            if (i->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                found.push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                found.push_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
            }
        }
        freeifaddrs(list);
        return found;
    }();
    return list;
}

AddressList resolveLocalHost() {
    AddressList found;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return found;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            found.push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (p->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            found.push_back(boost::asio::ip::address_v6(b));
        }
    }
    freeaddrinfo(res);
    return found;
}

std::mutex hostMutex;
std::shared_ptr<const AddressList> hostAddresses;
int64_t hostResolvedAt = 0;
bool hostResolving = false;
constexpr int64_t HOST_CACHE_MILLIS = 30000;

// The local host name's addresses, kept for a while as a resolver cache would.
// Callers share one list and take the lock only to pick it up (servers ask
// on every request); the name is resolved outside the lock, by one caller
// at a time, while the others go on with the list they have.
std::shared_ptr<const AddressList> localHostAddresses() {
    {
        std::lock_guard l(hostMutex);
        if (hostAddresses && (hostResolving || nowMillis() - hostResolvedAt < HOST_CACHE_MILLIS)) return hostAddresses;
        hostResolving = true;
    }
    auto fresh = std::make_shared<const AddressList>(resolveLocalHost());
    std::lock_guard l(hostMutex);
    hostAddresses = fresh;
    hostResolvedAt = nowMillis();
    hostResolving = false;
    return fresh;
}

}  // namespace

double NetUtil::measureRate(platform::InputStream& in, int64_t minBytes, int64_t maxBytes, int64_t maxMilliseconds,
                            const std::shared_ptr<NameableTimer>& timer) {
    if (minBytes < 0) throw platform::IllegalArgumentException("minBytes must be greater than or equal to zero");
    if (maxBytes < minBytes) throw platform::IllegalArgumentException("maxBytes must be greater than or equal to minBytes");
    if (maxMilliseconds < 0)
        throw platform::IllegalArgumentException("maxMilliseconds must be greater than or equal to zero");

    std::vector<uint8_t> buf(16392);
    const int64_t start = nowMillis();
    const int64_t deadline = platform::Deadline::addMillis(start, maxMilliseconds);
    std::shared_ptr<NameableTimer> ownTimer;
    NameableTimer* t = timer.get();
    if (!t) {
        ownTimer = std::make_shared<NameableTimer>("RateMeasurement", true);
        t = ownTimer.get();
    }
    platform::Thread::interrupted();
    // The task holds the measuring thread weakly: a canceled task may stay
    // queued until its time, and a thread object kept alive that long keeps
    // what its body holds (a server worker's client connection) with it.
    std::weak_ptr<platform::Thread> callingThread = platform::Thread::currentThread();
    struct TimeoutState {
        std::mutex lock;
        bool over = false;   // the measurement has ended
        bool fired = false;  // the task interrupted the measuring thread
    };
    auto end = std::make_shared<TimeoutState>();
    // The RateMeasurementTimeout task: interrupts the measuring thread, but
    // never once the measurement is over (the thread has moved on to other
    // work, which the interruption would break).
    auto timeout = TimerTask::create([callingThread, end] {
        std::lock_guard<std::mutex> l(end->lock);
        if (end->over) return;
        end->fired = true;
        if (auto thread = callingThread.lock()) thread->interrupt();
    });
    t->schedule(timeout, maxMilliseconds);

    int64_t counted = 0;
    // The measurement's own span is taken on the steady clock's full
    // resolution: over loopback a megabyte arrives well within a
    // millisecond, and a whole-millisecond span of 0 would give no rate.
    std::optional<std::chrono::steady_clock::time_point> measureStart;
    std::exception_ptr failure;
    try {
        while (counted < maxBytes) {
            if (platform::Thread::interrupted()) break;
            if (nowMillis() >= deadline) break;
            int32_t n = in.read(buf.data(), 0, static_cast<int32_t>(buf.size()));
            if (n < 0) break;
            if (!measureStart) {
                measureStart = std::chrono::steady_clock::now();
            } else {
                counted += n;
            }
        }
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Rate measurement ended by exception: " << platform::describe(e));
    } catch (...) {
        failure = std::current_exception();
    }
    timeout->cancel();
    if (ownTimer) ownTimer->cancel();
    {
        // A deadline that fired after the loop's last look must not leave
        // the caller interrupted.
        std::lock_guard<std::mutex> l(end->lock);
        end->over = true;
        if (end->fired) platform::Thread::interrupted();
    }
    if (failure) std::rethrow_exception(failure);

    if (!measureStart || counted < minBytes) return std::nan("");
    if (counted == 0) return 0.0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *measureStart);
    // A clock that did not move still saw the bytes arrive: at least one tick.
    const double millis = static_cast<double>(std::max<int64_t>(elapsed.count(), 1)) / 1e6;
    return static_cast<double>(counted) / millis;
}

std::vector<NetUtil::Address> NetUtil::getLocalInterfaceAddresses() { return interfaceAddresses(); }

bool NetUtil::isLocal(const Address& raw) {
    const Address address = normalise(raw);
    if (address.is_loopback()) return true;
    if (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127) return true;
    auto sameBytes = [&](const Address& other) {
        Address o = normalise(other);
        if (o.is_v4() != address.is_v4()) return false;
        return o.is_v4() ? o.to_v4() == address.to_v4() : o.to_v6().to_bytes() == address.to_v6().to_bytes();
    };
    for (const auto& a : interfaceAddresses()) {
        if (sameBytes(a)) return true;
    }
    const auto host = localHostAddresses();
    for (const auto& a : *host) {
        if (sameBytes(a)) return true;
    }
    return false;
}

std::string NetUtil::fixWgetSlashCompressedUri(const std::string& uri) {
    auto i = uri.find(":/");
    if (i == std::string::npos) return uri;
    if (i + 2 < uri.size() && uri[i + 2] == '/') return uri;
    return uri.substr(0, i) + "://" + uri.substr(i + 2);
}

NetUtil::NoDefaultRedirectHandler::NoDefaultRedirectHandler(platform::URL url, bool follow)
    : url_(std::move(url)), follow_(follow) {}

std::shared_ptr<platform::URLConnection> NetUtil::NoDefaultRedirectHandler::openConnection(const platform::URL&) {
    auto c = url_.openConnection();
    if (auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(c)) http->setInstanceFollowRedirects(follow_);
    return c;
}

platform::URL NetUtil::createNoDefaultRedirectUrl(const platform::URL& url, bool follow) {
    return platform::URL(url.toExternalForm(), std::make_shared<NoDefaultRedirectHandler>(url, follow));
}

}  // namespace util
