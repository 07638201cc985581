#pragma once
// Hears what is learned about the content: the total size became known, or
// the verifier proved that its hash data matches the authority's bytes.
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class MetadataDiscoveryListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"fileSizeDiscovered", "verificationMetadataMatchesAuthority"};

    virtual void fileSizeDiscovered(const MetadataDiscoveryEvent& e) = 0;
    virtual void verificationMetadataMatchesAuthority(const MetadataDiscoveryEvent& e) = 0;

    static const util::ListenerMethods<MetadataDiscoveryListener>& listenerMethods();
};

}  // namespace kelvra::event
