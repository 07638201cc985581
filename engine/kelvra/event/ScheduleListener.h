#pragma once
// Hears the range bookkeeping: a range set joined the wanted flows, the goal
// changed, or every byte of the goal is received.
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/ScheduleEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class ScheduleListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"flowScheduled", "goalChanged", "goalMet"};

    virtual void flowScheduled(const ScheduleEvent& e) = 0;
    virtual void goalChanged(const ScheduleEvent& e) = 0;
    virtual void goalMet(const ScheduleEvent& e) = 0;

    static const util::ListenerMethods<ScheduleListener>& listenerMethods();
};

}  // namespace kelvra::event
