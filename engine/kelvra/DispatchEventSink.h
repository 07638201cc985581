#pragma once
// Turns the range bookkeeping's events into the engine's events and fires them
// on a download's dispatch: flowScheduled, goalChanged and goalMet as
// ScheduleEvents, fileSizeDiscovered as a MetadataDiscoveryEvent, each with
// the manager as its source.
//
// The events hold their source, so the manager must be owned by a shared_ptr
// when it fires; one that is not fails with platform::IllegalStateException.
// Like every sink it is called with the manager's lock held and only queues.

#include "kelvra/DownloadManagerEventSink.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <memory>

namespace kelvra {

class KelvraDispatch;

class DispatchEventSink : public DownloadManagerEventSink {
public:
    // platform::NullPointerException without a dispatch.
    explicit DispatchEventSink(std::shared_ptr<KelvraDispatch> dispatch);

    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }

    void flowScheduled(DownloadManager& source, util::RangeSet flow) override;
    void goalChanged(DownloadManager& source, util::RangeSet goal) override;
    void goalMet(DownloadManager& source, util::RangeSet goal) override;
    void fileSizeDiscovered(DownloadManager& source, int64_t fileSize) override;

private:
    std::shared_ptr<KelvraDispatch> dispatch_;
};

}  // namespace kelvra
