#pragma once
// Where a DownloadManager's events go, normally the download's internal
// dispatch (DispatchEventSink). Operations are called with the manager's lock
// held: an implementation only queues the event and must neither call
// listeners nor wait. The sets passed are the manager's own copies, free to
// keep. Known to the manager as DownloadManager::EventSink; a header of its
// own so that a sink does not pull in the whole manager.

#include "util/RangeSet.h"

#include <cstdint>

namespace kelvra {

class DownloadManager;

class DownloadManagerEventSink {
public:
    virtual ~DownloadManagerEventSink() = default;
    // A flow as the caller passed it to schedule, before clipping.
    virtual void flowScheduled(DownloadManager& source, util::RangeSet flow) = 0;
    virtual void goalChanged(DownloadManager& source, util::RangeSet goal) = 0;
    virtual void goalMet(DownloadManager& source, util::RangeSet goal) = 0;
    virtual void fileSizeDiscovered(DownloadManager& source, int64_t fileSize) = 0;
};

}  // namespace kelvra
