/*
 * Builds the table that links the event name to its callback, once, on first use.
 */
#include "mesh/DiscoveryListener.h"

namespace mesh {

const util::ListenerMethods<DiscoveryListener>& DiscoveryListener::listenerMethods() {
    static const auto table =
        util::ListenerMethods<DiscoveryListener>().add("sourceDiscovered", &DiscoveryListener::sourceDiscovered);
    return table;
}

}  // namespace mesh
