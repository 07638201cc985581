/*
 * Builds, on the first call, the one table that ties the names in EVENTS to the listener's member
 * functions, and hands out that same table afterwards.
 */
#include "kelvra/event/MetadataDiscoveryListener.h"

namespace kelvra::event {

const util::ListenerMethods<MetadataDiscoveryListener>& MetadataDiscoveryListener::listenerMethods() {
    // An operation added to the interface needs its name both here and in EVENTS.
    static const auto table = util::ListenerMethods<MetadataDiscoveryListener>()
                                  .add("fileSizeDiscovered", &MetadataDiscoveryListener::fileSizeDiscovered)
                                  .add("verificationMetadataMatchesAuthority",
                                       &MetadataDiscoveryListener::verificationMetadataMatchesAuthority);
    return table;
}

}  // namespace kelvra::event
