/*
 * Turns hints in a gateway's response headers into lookups at name-to-locations services.
 * connected() passes over sources that are not gateways, cuts the service URL out of each header
 * value and enqueues it at the discovery source, which reports to the discovery listener. The set
 * of URLs already asked and the closed flag share one mutex, so nothing is enqueued once close()
 * has set the flag.
 */
#include "kelvrautil/NameToLocationConnectListener.h"

#include "kelvra/event/ConnectEvent.h"
#include "mesh/DiscoveryListener.h"
#include "mesh/NameToLocationsDiscoverySource.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/ReflectiveEventDispatch.h"

#include <cctype>
#include <utility>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.NameToLocationConnectListener");
    return l;
}

bool isHttp(const std::string& url) {
    std::string lower;
    for (size_t i = 0; i < url.size() && i < 8; ++i) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

NameToLocationConnectListener::NameToLocationConnectListener(
    const std::vector<std::string>& gatewayUrns, std::shared_ptr<mesh::DiscoveryListener> discoveryListener,
    std::shared_ptr<util::ReflectiveEventDispatch> red)
    : gatewayUrns_(gatewayUrns.begin(), gatewayUrns.end()), discoveryListener_(std::move(discoveryListener)) {
    if (!discoveryListener_) throw platform::NullPointerException("discoveryListener");
    n2lds_ = red ? std::make_shared<mesh::NameToLocationsDiscoverySource>(std::move(red))
                 : std::make_shared<mesh::NameToLocationsDiscoverySource>();
    n2lds_->addDiscoveryListener(discoveryListener_);
    LOG4CXX_DEBUG(logger(), "Created new NameToLocationConnectListener");
}

NameToLocationConnectListener::~NameToLocationConnectListener() {
    try {
        close();
    } catch (...) {
        // Destructors never throw; close logs what it can.
    }
}

std::string NameToLocationConnectListener::serviceUrl(const std::string& value) {
    size_t at = value.find("; I2Ls");
    if (at == std::string::npos) at = value.find("; N2Ls");
    return at == std::string::npos ? std::string() : value.substr(0, at);
}

void NameToLocationConnectListener::connected(const kelvra::event::ConnectEvent& e) {
    if (!e.getURL() || gatewayUrns_.count(e.getURL()->toString()) == 0) return;
    const auto& headers = e.getHeaders();
    if (!headers) return;
    auto values = headers->headers("X-URI-RES");
    if (!values) return;
    while (values->hasNext()) {
        const std::string url = serviceUrl(values->next());
        if (url.empty()) continue;
        if (!isHttp(url)) {
            LOG4CXX_DEBUG(logger(), "Not asking a name-to-locations service that is not http: " << url);
            continue;
        }
        std::lock_guard l(queriedLock_);
        if (closed_ || !alreadyQueried_.insert(url).second) continue;
        n2lds_->enqueue(std::nullopt, url);
    }
}

void NameToLocationConnectListener::close() {
    {
        // The flag lets one caller through, so the destructor may call close() again. The lock is
        // released before the discovery source is called.
        std::lock_guard l(queriedLock_);
        if (closed_) return;
        closed_ = true;
    }
    try {
        n2lds_->removeDiscoveryListener(discoveryListener_);
    } catch (const std::exception& ex) {
        LOG4CXX_WARN(logger(), "Could not remove the discovery listener: " << platform::describe(ex));
    }
    n2lds_->close();
}

}  // namespace kelvrautil
