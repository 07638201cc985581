#include "kelvra/BottleneckAvoider.h"

#include "kelvra/BottleneckCheck.h"
#include "kelvra/KelvraDispatch.h"
#include "platform/Exception.h"

#include <utility>

namespace kelvra {

StreamingScheduler::BottleneckAvoider::BottleneckAvoider(std::weak_ptr<StreamingScheduler> scheduler,
                                                         std::shared_ptr<RangeDownloader> rd, util::RangeSet pending)
    : scheduler_(std::move(scheduler)), rd_(std::move(rd)), pending_(std::move(pending)) {}

void StreamingScheduler::BottleneckAvoider::run() {
    const std::shared_ptr<StreamingScheduler> scheduler = scheduler_.lock();
    if (!scheduler) return;
    const std::shared_ptr<KelvraDispatch>& dispatch = scheduler->getDispatch();
    // A dispatch that is closing or closed ends the chain of checks.
    if (dispatch->getState() >= util::ReflectiveEventDispatch::SHUTTING_DOWN) return;
    try {
        dispatch->invokeLater(BottleneckCheck(scheduler_, shared_from_this()));
    } catch (const platform::IllegalStateException&) {
        // Closed between the check and the post.
    }
}

}  // namespace kelvra
