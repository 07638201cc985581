#pragma once
// Marks the objects that fire property-change events (PropertyChangeEvent):
// the range sources, whose state changes are reported this way.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class PropertyChangeSource : public virtual EventSource {
public:
    ~PropertyChangeSource() override = default;

protected:
    PropertyChangeSource() = default;
    PropertyChangeSource(const PropertyChangeSource&) = default;
    PropertyChangeSource& operator=(const PropertyChangeSource&) = default;
};

}  // namespace kelvra::event
