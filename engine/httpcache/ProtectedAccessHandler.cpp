/*
 * Lets a request through only if it comes from a loopback address and, with checkHost_ on, its
 * Host header is absent or names this machine; otherwise it answers 403. handle tests the address
 * first and then has isLocalHostName reduce the header to a bare host.
 */
#include "httpcache/ProtectedAccessHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Logging.h"

#include <boost/system/error_code.hpp>

#include <strings.h>
#include <unistd.h>

namespace httpcache {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.httpcache.ProtectedAccessHandler");
    return l;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string machineName() {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so even a truncated name stays terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

ProtectedAccessHandler::ProtectedAccessHandler(bool checkHost, std::string localHostName)
    : checkHost_(checkHost), localHostName_(std::move(localHostName)) {}

bool ProtectedAccessHandler::isLoopback(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

// Strips blanks, brackets, port and one trailing dot: "[::1]:8001" becomes "::1" and
// "localhost.:8001" becomes "localhost".
bool ProtectedAccessHandler::isLocalHostName(const std::string& hostHeader) const {
    std::string host = hostHeader;
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.erase(0, 1);
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos) host = host.substr(0, colon);
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    // A literal address is decided here alone and is not compared with the names below.
    if (!ec) return isLoopback(address);
    if (equalsIgnoreCase(host, "localhost") || equalsIgnoreCase(host, localHostName_)) return true;
    // Looked up once per process; an empty result from a failed lookup matches nothing.
    static const std::string machine = machineName();
    return !machine.empty() && equalsIgnoreCase(host, machine);
}

void ProtectedAccessHandler::handle(const std::string&, const std::string&, httpserver::HttpRequest& request,
                                    httpserver::HttpResponse& response) {
    const auto& address = request.getRemoteAddress();
    if (isLoopback(address)) {
        auto host = request.getHeader("Host");
        if (!checkHost_ || !host || isLocalHostName(*host)) {
            LOG4CXX_DEBUG(logger(), "protected zone allowing local connection from: " << address.to_string());
            return;
        }
    }
    response.sendError(403, REASON);
}

}  // namespace httpcache
