/*
 * Builds, once on first use, the table that pairs each event name with the listener method called
 * for it.
 */
#include "io/AccessListener.h"

#include "io/AccessEvent.h"

namespace io {

const util::ListenerMethods<AccessListener>& AccessListener::listenerMethods() {
    static const auto table = util::ListenerMethods<AccessListener>()
                                  .add("accessorOpened", &AccessListener::accessorOpened)
                                  .add("accessorClosed", &AccessListener::accessorClosed);
    return table;
}

}  // namespace io
