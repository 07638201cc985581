#pragma once
// Marks the objects that fire schedule events (ScheduleEvent): the range
// bookkeeping.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class ScheduleSource : public virtual EventSource {
public:
    ~ScheduleSource() override = default;

protected:
    ScheduleSource() = default;
    ScheduleSource(const ScheduleSource&) = default;
    ScheduleSource& operator=(const ScheduleSource&) = default;
};

}  // namespace kelvra::event
