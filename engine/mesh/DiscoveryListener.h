#pragma once
// Receives the locations a discovery source reports, on the source's event
// bus thread.

#include "mesh/DiscoveryEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace mesh {

class DiscoveryListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> DISCOVERY_LISTENER_METHODS{"sourceDiscovered"};

    virtual void sourceDiscovered(const DiscoveryEvent& e) = 0;

    static const util::ListenerMethods<DiscoveryListener>& listenerMethods();
};

}  // namespace mesh
