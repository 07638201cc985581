/*
 * Each callback wraps its arguments in a newly allocated event and hands it to the matching fire
 * method of the dispatch, once owned() has turned the bare manager reference into a shared_ptr.
 */
#include "kelvra/DispatchEventSink.h"

#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "kelvra/event/ScheduleEvent.h"
#include "platform/Exception.h"

#include <utility>

namespace kelvra {

namespace {

std::shared_ptr<DownloadManager> owned(DownloadManager& source) {
    // lock() gives null where shared_from_this() would throw std::bad_weak_ptr, so a manager on
    // the stack, or one already being destroyed, reaches the check below.
    std::shared_ptr<DownloadManager> manager = source.weak_from_this().lock();
    if (!manager)
        throw platform::IllegalStateException(
            "A DownloadManager that fires on a dispatch must be owned by a shared_ptr");
    return manager;
}

}  // namespace

DispatchEventSink::DispatchEventSink(std::shared_ptr<KelvraDispatch> dispatch) : dispatch_(std::move(dispatch)) {
    // Tests the member because the parameter has been moved from and is null by now.
    if (!dispatch_) throw platform::NullPointerException("dispatch");
}

void DispatchEventSink::flowScheduled(DownloadManager& source, util::RangeSet flow) {
    // owned() throws before the fire call is entered, so a failure here fires nothing.
    dispatch_->fireFlowScheduled(std::make_shared<event::ScheduleEvent>(owned(source), std::move(flow)));
}

void DispatchEventSink::goalChanged(DownloadManager& source, util::RangeSet goal) {
    dispatch_->fireGoalChanged(std::make_shared<event::ScheduleEvent>(owned(source), std::move(goal)));
}

void DispatchEventSink::goalMet(DownloadManager& source, util::RangeSet goal) {
    dispatch_->fireGoalMet(std::make_shared<event::ScheduleEvent>(owned(source), std::move(goal)));
}

void DispatchEventSink::fileSizeDiscovered(DownloadManager& source, int64_t fileSize) {
    // The size goes into the event as given, without a range check.
    dispatch_->fireFileSizeDiscovered(std::make_shared<event::MetadataDiscoveryEvent>(owned(source), fileSize));
}

}  // namespace kelvra
