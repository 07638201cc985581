/*
 * Binds each connect event name to the member function that handles it, in one shared table.
 */
#include "kelvra/event/ConnectListener.h"

namespace kelvra::event {

// Built on the first call and then shared; names and order match EVENTS, so change both together.
const util::ListenerMethods<ConnectListener>& ConnectListener::listenerMethods() {
    static const auto table = util::ListenerMethods<ConnectListener>()
                                  .add("connected", &ConnectListener::connected)
                                  .add("connectFailed", &ConnectListener::connectFailed)
                                  .add("connectCanceled", &ConnectListener::connectCanceled)
                                  .add("connectStalled", &ConnectListener::connectStalled);
    return table;
}

}  // namespace kelvra::event
