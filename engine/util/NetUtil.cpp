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

std::mutex interfacesMutex;
std::optional<std::vector<NetUtil::Address>> interfaces;

std::mutex hostMutex;
std::vector<NetUtil::Address> hostAddresses;
bool hostResolved = false;
int64_t hostResolvedAt = 0;
constexpr int64_t HOST_CACHE_MILLIS = 30000;

// The local host name's addresses, kept for a while as a resolver cache would.
std::vector<NetUtil::Address> localHostAddresses() {
    std::lock_guard l(hostMutex);
    int64_t now = nowMillis();
    if (hostResolved && now - hostResolvedAt < HOST_CACHE_MILLIS) return hostAddresses;
    hostResolved = true;
    hostResolvedAt = now;
    hostAddresses.clear();
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return hostAddresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return hostAddresses;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            hostAddresses.push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (p->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            hostAddresses.push_back(boost::asio::ip::address_v6(b));
        }
    }
    freeaddrinfo(res);
    return hostAddresses;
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
    auto callingThread = platform::Thread::currentThread();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // The RateMeasurementTimeout task: interrupts the measuring thread.
    auto timeout = TimerTask::create([callingThread, fired] {
        fired->store(true);
        callingThread->interrupt();
    });
    t->schedule(timeout, maxMilliseconds);

    int64_t counted = 0;
    int64_t measureStart = -1;
    std::exception_ptr failure;
    try {
        while (counted < maxBytes) {
            if (platform::Thread::interrupted()) break;
            if (nowMillis() >= deadline) break;
            int32_t n = in.read(buf.data(), 0, static_cast<int32_t>(buf.size()));
            if (n < 0) break;
            if (measureStart < 0) {
                measureStart = nowMillis();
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
    // A deadline that fired after the loop's last look must not leave the
    // caller interrupted.
    if (fired->load()) platform::Thread::interrupted();
    if (failure) std::rethrow_exception(failure);

    if (measureStart < 0 || counted < minBytes) return std::nan("");
    int64_t elapsed = nowMillis() - measureStart;
    if (elapsed <= 0) return std::nan("");
    return static_cast<double>(counted) / static_cast<double>(elapsed);
}

std::vector<NetUtil::Address> NetUtil::getLocalInterfaceAddresses() {
    std::lock_guard l(interfacesMutex);
    if (interfaces) return *interfaces;
    interfaces.emplace();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG4CXX_WARN(logger(), "Error discovering local interface names: " << std::strerror(errno));
        return *interfaces;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            interfaces->push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            interfaces->push_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    freeifaddrs(list);
    return *interfaces;
}

bool NetUtil::isLocal(const Address& raw) {
    const Address address = normalise(raw);
    if (address.is_loopback()) return true;
    if (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127) return true;
    auto sameBytes = [&](const Address& other) {
        Address o = normalise(other);
        if (o.is_v4() != address.is_v4()) return false;
        return o.is_v4() ? o.to_v4() == address.to_v4() : o.to_v6().to_bytes() == address.to_v6().to_bytes();
    };
    for (const auto& a : localHostAddresses()) {
        if (sameBytes(a)) return true;
    }
    for (const auto& a : getLocalInterfaceAddresses()) {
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
