#pragma once
// Reads the resolution hints of gateway answers ("X-URI-RES: <service>; I2Ls"
// or "; N2Ls") when a gateway source of the download connects, and asks each
// name-to-locations service once for further sources of the same content;
// every location it answers reaches the discovery listener as a discovered
// source.
//
// Only connections of the download's gateway sources count (the URL text in
// full, fragment included), and only http and https service URLs are asked:
// the hint comes from a remote answer.
//
// close() unregisters the discovery listener and ends the lookups (and the
// bus, when the listener made its own).

#include "kelvra/event/ConnectAdapter.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mesh {
class DiscoveryListener;
class NameToLocationsDiscoverySource;
}  // namespace mesh

namespace util {
class ReflectiveEventDispatch;
}

namespace kelvrautil {

class NameToLocationConnectListener : public kelvra::event::ConnectAdapter {
public:
    // red: the bus to deliver the discoveries on; none: one of its own.
    NameToLocationConnectListener(const std::vector<std::string>& gatewayUrns,
                                  std::shared_ptr<mesh::DiscoveryListener> discoveryListener,
                                  std::shared_ptr<util::ReflectiveEventDispatch> red = nullptr);
    ~NameToLocationConnectListener() override;

    void connected(const kelvra::event::ConnectEvent& e) override;
    void close();

    // The service URL of one X-URI-RES value, or "" when it names none.
    static std::string serviceUrl(const std::string& value);

private:
    const std::set<std::string> gatewayUrns_;
    const std::shared_ptr<mesh::DiscoveryListener> discoveryListener_;
    std::shared_ptr<mesh::NameToLocationsDiscoverySource> n2lds_;
    std::mutex queriedLock_;
    std::set<std::string> alreadyQueried_;  // guarded by queriedLock_
    bool closed_ = false;                   // guarded by queriedLock_
};

}  // namespace kelvrautil
