/*
 * Ranks URLs by how many positions of the scheduler's range their recorded bytes cover, with the
 * counts cached per URL.
 */
#include "kelvra/SuspectOrder.h"

#include "kelvra/RepairRaf.h"
#include "kelvra/SuspectScheduler.h"
#include "platform/Monitor.h"

namespace kelvra {

SuspectOrder::SuspectOrder(const SuspectScheduler& scheduler)
    : scheduler_(&scheduler), range_(scheduler.getRange()),
      counts_(std::make_shared<std::map<std::string, int64_t>>()) {}

int64_t SuspectOrder::count(const std::string& url) const {
    auto known = counts_->find(url);
    if (known != counts_->end()) return known->second;
    RepairRaf& raf = *scheduler_->getRepairRaf();
    int64_t n;
    {
        platform::Synchronized sync(*raf.getIoLock());
        // A URL recorded for 0-99 against a range of 50-149 shares 50-99, so n is 50. A URL
        // without a record counts 0, and that is cached too.
        n = raf.getRanges(url).intersect(range_).size();
    }
    counts_->emplace(url, n);
    return n;
}

int32_t SuspectOrder::compare(const std::string& a, const std::string& b) const {
    const int64_t ca = count(a);
    const int64_t cb = count(b);
    if (ca != cb) return ca > cb ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace kelvra
