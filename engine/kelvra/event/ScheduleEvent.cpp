/*
 * Keeps a source together with a range set and prints both; the class name in the text is a
 * literal, so a derived event that keeps this toString prints as ScheduleEvent too.
 */
#include "kelvra/event/ScheduleEvent.h"

#include "kelvra/event/EventText.h"

#include <utility>

namespace kelvra::event {

ScheduleEvent::ScheduleEvent(std::shared_ptr<ScheduleSource> source, util::RangeSet rs)
    : util::EventObject(EventSource::identityOf(source.get())), source_(std::move(source)), rs_(std::move(rs)) {}

std::string ScheduleEvent::toString() const {
    return "ScheduleEvent[source=" + eventtext::of(source_.get()) + ",rs=" + rs_.toString() + "]";
}

}  // namespace kelvra::event
