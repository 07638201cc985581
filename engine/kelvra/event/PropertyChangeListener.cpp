/*
 * Builds the single-entry table that binds "propertyChange" to its member function, once, on the
 * first call.
 */
#include "kelvra/event/PropertyChangeListener.h"

namespace kelvra::event {

const util::ListenerMethods<PropertyChangeListener>& PropertyChangeListener::listenerMethods() {
    static const auto table =
        util::ListenerMethods<PropertyChangeListener>().add("propertyChange", &PropertyChangeListener::propertyChange);
    return table;
}

}  // namespace kelvra::event
