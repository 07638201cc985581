#pragma once
// Hears the property changes of a source (the range sources' state).
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/PropertyChangeEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class PropertyChangeListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"propertyChange"};

    virtual void propertyChange(const PropertyChangeEvent& e) = 0;

    static const util::ListenerMethods<PropertyChangeListener>& listenerMethods();
};

}  // namespace kelvra::event
