#pragma once
// The timer task that watches one range request of a StreamingScheduler. It
// carries the request and a copy of the bytes the request owed when the task
// was made; when it runs (on the context's timer) it posts a BottleneckCheck
// to the download's dispatch while that dispatch runs, and otherwise does
// nothing, which ends the chain of checks of this request.
//
// API:
//   BottleneckAvoider(scheduler, rd, pending)
//   run()            timer thread
//   getRangeDownloader(), getPending()

#include "kelvra/StreamingScheduler.h"
#include "util/RangeSet.h"
#include "util/TimerTask.h"

#include <memory>

namespace kelvra {

class StreamingScheduler::BottleneckAvoider : public util::TimerTask,
                                              public std::enable_shared_from_this<BottleneckAvoider> {
public:
    BottleneckAvoider(std::weak_ptr<StreamingScheduler> scheduler, std::shared_ptr<RangeDownloader> rd,
                      util::RangeSet pending);

    void run() override;

    const std::shared_ptr<RangeDownloader>& getRangeDownloader() const { return rd_; }
    const util::RangeSet& getPending() const { return pending_; }

private:
    std::weak_ptr<StreamingScheduler> scheduler_;
    std::shared_ptr<RangeDownloader> rd_;
    util::RangeSet pending_;
};

}  // namespace kelvra
