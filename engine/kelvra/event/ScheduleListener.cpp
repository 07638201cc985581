/*
 * Builds the table from the three schedule operation names to their member functions on the first
 * call; the language makes that initialization run once even with concurrent callers.
 */
#include "kelvra/event/ScheduleListener.h"

namespace kelvra::event {

const util::ListenerMethods<ScheduleListener>& ScheduleListener::listenerMethods() {
    static const auto table = util::ListenerMethods<ScheduleListener>()
                                  .add("flowScheduled", &ScheduleListener::flowScheduled)
                                  .add("goalChanged", &ScheduleListener::goalChanged)
                                  .add("goalMet", &ScheduleListener::goalMet);
    return table;
}

}  // namespace kelvra::event
