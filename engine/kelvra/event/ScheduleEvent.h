#pragma once
// A change of what the download wants: a flow was scheduled, the goal changed,
// or the goal was met. Fired by the range bookkeeping; owns its source as
// DownloadEvent does.
//
// The event holds its own copy of the range set, taken when it is made: the
// bookkeeping goes on changing its sets in place, on its own threads, while
// the event waits for delivery.

#include "kelvra/event/ScheduleSource.h"
#include "util/EventObject.h"
#include "util/RangeSet.h"

#include <memory>
#include <string>

namespace kelvra::event {

class ScheduleEvent : public util::EventObject {
public:
    // Fails with platform::IllegalArgumentException "null source" without a
    // source. A set passed as an lvalue is copied, a temporary moved in.
    ScheduleEvent(std::shared_ptr<ScheduleSource> source, util::RangeSet rs);

    const std::shared_ptr<ScheduleSource>& getSource() const { return source_; }
    // The flow scheduled, or the goal.
    const util::RangeSet& getRangeSet() const { return rs_; }

    // "ScheduleEvent[source=...,rs=...]"
    std::string toString() const override;

private:
    std::shared_ptr<ScheduleSource> source_;
    util::RangeSet rs_;
};

}  // namespace kelvra::event
