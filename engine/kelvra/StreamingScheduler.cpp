/*
 * Puts a repeated check on the requests that the base scheduler hands out. The methods that start
 * a request let the base act first, then store an avoider under the request's key with a copy of
 * its pending bytes. checkBottleneck compares that copy with what is pending now, acts on the
 * result and replaces the avoider by one with a fresh copy. The chain ends when nothing is pending
 * or when rangeDownloadDone has dropped the entry.
 */
#include "kelvra/StreamingScheduler.h"

#include "kelvra/BottleneckAvoider.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/RangeDownloader.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "util/Util.h"

#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.kelvra.StreamingScheduler");
    return log;
}

}  // namespace

std::shared_ptr<StreamingScheduler> StreamingScheduler::create(std::shared_ptr<KelvraContext> context,
                                                               std::shared_ptr<KelvraDispatch> dispatch,
                                                               std::shared_ptr<io::Raf> raf,
                                                               std::shared_ptr<verifier::HeaderVerifier> hv,
                                                               std::shared_ptr<DownloadManager> downloadManager,
                                                               Hooks hooks) {
    return std::make_shared<StreamingScheduler>(std::move(context), std::move(dispatch), std::move(raf),
                                                std::move(hv), std::move(downloadManager), std::move(hooks));
}

StreamingScheduler::StreamingScheduler(std::shared_ptr<KelvraContext> context,
                                       std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<io::Raf> raf,
                                       std::shared_ptr<verifier::HeaderVerifier> hv,
                                       std::shared_ptr<DownloadManager> downloadManager, Hooks hooks)
    : BulkScheduler(std::move(context), std::move(dispatch), std::move(raf), std::move(hv),
                    std::move(downloadManager), std::move(hooks)) {}

StreamingScheduler::~StreamingScheduler() {
    // Tasks still on the timer would only find the scheduler gone.
    for (auto& [key, avoider] : bottleneckAvoiders_) avoider->cancel();
}

std::shared_ptr<RangeDownloader> StreamingScheduler::scheduleRange(const std::shared_ptr<RangeSource>& source) {
    std::shared_ptr<RangeDownloader> result = BulkScheduler::scheduleRange(source);
    if (result && result != getEarlyAuthoritativeDownloader()) startBottleneckAvoider(result);
    return result;
}

std::shared_ptr<RangeDownloader> StreamingScheduler::splitRange(const std::shared_ptr<RangeSource>& source) {
    std::shared_ptr<RangeDownloader> result = BulkScheduler::splitRange(source);
    if (result) startBottleneckAvoider(result);
    return result;
}

std::shared_ptr<RangeDownloader> StreamingScheduler::takeOverRange(const std::shared_ptr<RangeSource>& source) {
    std::shared_ptr<RangeDownloader> result = BulkScheduler::takeOverRange(source);
    if (result) startBottleneckAvoider(result);
    return result;
}

std::shared_ptr<RangeDownloader> StreamingScheduler::probeRange(const std::shared_ptr<RangeSource>& source) {
    std::shared_ptr<RangeDownloader> result = BulkScheduler::probeRange(source);
    if (result) startBottleneckAvoider(result);
    return result;
}

void StreamingScheduler::startBottleneckAvoider(const std::shared_ptr<RangeDownloader>& rd) {
    const util::RangeSet* pending = pendingOf(keyOf(*rd));
    // The avoider gets its own copy of the pending set, as the first check needs the state of now
    // to compare with. A request without a pending set starts from an empty one.
    auto avoider = std::make_shared<BottleneckAvoider>(
        std::static_pointer_cast<StreamingScheduler>(shared_from_this()), rd,
        pending ? *pending : util::RangeSet());
    bottleneckAvoiders_[keyOf(*rd)] = avoider;
    scheduleTask(avoider, CHECK_INTERVAL);
}

void StreamingScheduler::rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd) {
    BulkScheduler::rangeDownloadDone(rd);
    if (auto it = bottleneckAvoiders_.find(keyOf(*rd)); it != bottleneckAvoiders_.end()) {
        // Moved out before the erase, so that the avoider is still there to be cancelled once its
        // entry is gone. A request that has no avoider is passed over.
        std::shared_ptr<BottleneckAvoider> avoider = std::move(it->second);
        bottleneckAvoiders_.erase(it);
        avoider->cancel();
    }
}

std::shared_ptr<StreamingScheduler::BottleneckAvoider> StreamingScheduler::getBottleneckAvoider(
    const RangeDownloader& rd) const {
    auto it = bottleneckAvoiders_.find(keyOf(rd));
    return it == bottleneckAvoiders_.end() ? nullptr : it->second;
}

void StreamingScheduler::checkBottleneck(const std::shared_ptr<BottleneckAvoider>& avoider) {
    const std::shared_ptr<RangeDownloader>& rd = avoider->getRangeDownloader();
    const Key key = keyOf(*rd);
    const util::RangeSet* cur = pendingOf(key);
    // With nothing pending there is nothing to hand back, so the watch ends here; the entry stays
    // in the map until rangeDownloadDone removes it.
    if (!cur || cur->isEmpty()) return;

    bool flowsLeft;
    {
        // The manager's lock is held for this one question only, not during the cancelling below.
        platform::Synchronized sync(manager().getLock());
        flowsLeft = manager().hasAvailableFlows();
    }
    // Both must hold. If 500-999 was pending at the last check and still is, the request is stuck;
    // if 600-999 is left, bytes have arrived and it keeps its range.
    if (!flowsLeft && *cur == avoider->getPending()) {
        // Nothing arrived since the last check and nothing else is left to
        // fetch: let other sources have its bytes; it may still win.
        LOG4CXX_DEBUG(logger(), "canceling : " << rd->toString());
        cancelPending(rd);
    }
    const int64_t start = startTimeOf(*rd);
    // A request with no start time (-1) is given up like one that ran too long. At exactly 20000
    // ms it may go on; the limit is tested only at a check, so the actual end can come later.
    if (start == -1 || now() - start > MAX_DURATION) {
        LOG4CXX_DEBUG(logger(), "canceling 2x duration : " << rd->toString());
        cancelPending(rd);
        rd->cancel();
    }

    auto it = bottleneckAvoiders_.find(key);
    // Looked up only after the cancelling: if the entry has been dropped, no new check may be
    // scheduled for the request.
    if (it == bottleneckAvoiders_.end()) return;
    if (it->second != avoider)
        util::Util::doAssert(false, "bottleneck avoider replaced behind its back: " + rd->toString());
    // cancelPending leaves the pending set as it was, so cur is still valid.
    auto next = std::make_shared<BottleneckAvoider>(std::static_pointer_cast<StreamingScheduler>(shared_from_this()),
                                                    rd, *cur);
    // The new copy makes the next check measure progress over one interval, not since the start. A
    // request cancelled above is also watched on until its entry is dropped or nothing is pending.
    it->second = next;
    scheduleTask(next, CHECK_INTERVAL);
}

}  // namespace kelvra
