#include "kelvra/DownloadManager.h"

#include "kelvra/DispatchEventSink.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/Util.h"

#include <algorithm>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    // A function-local static is created on first use, and its initialization is thread-safe.
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.kelvra.DownloadManager");
    return log;
}

// Whether the two sets share a position: one walk over both sorted lists,
// without building the intersection. Unbounded ends hold their extreme
// values, so plain comparisons cover them.
bool overlaps(const util::RangeSet& a, const util::RangeSet& b) {
    auto i = a.begin();
    auto j = b.begin();
    const auto aEnd = a.end();
    const auto bEnd = b.end();
    while (i != aEnd && j != bEnd) {
        util::Range x = *i;
        util::Range y = *j;
        // Range ends are inclusive, hence the strict comparisons: 0-9 and 9-12 share position 9.
        // For {0-4, 10-14} and {5-9, 12-20} the walk passes 0-4, then 5-9, and stops at 10-14
        // against 12-20 with true. The range that ends first can be dropped because nothing later
        // in the other list reaches back to it.
        if (x.getMax() < y.getMin())
            ++i;
        else if (y.getMax() < x.getMin())
            ++j;
        else
            return true;
    }
    return false;
}

bool overlaps(const util::RangeSet& set, const util::Range& range) { return set.intersects(range); }

// Urgency of a flow: smaller flows first, open-ended ones (size -1) after
// every bounded one and equal among themselves.
struct Urgency {
    bool openEnded;
    int64_t size;

    explicit Urgency(const util::RangeSet& flow) {
        int64_t s = flow.size();
        openEnded = s == -1;
        size = openEnded ? 0 : s;
    }
    bool operator<(const Urgency& other) const {
        // When only one of the two is open-ended, the bounded one comes first, so sizes 10, 500
        // and -1 sort in that order.
        if (openEnded != other.openEnded) return !openEnded;
        return size < other.size;
    }
};

// Whether a flow is its first range alone, judged as sizes are (both -1 when
// unbounded): a flow open below thus counts as its first range too.
bool isFirstRangeOnly(const util::RangeSet& flow) {
    return flow.getRangeCount() == 1 || flow.isMinNegInf();
}

std::string listText(const std::vector<util::RangeSet>& sets) {
    std::string text = "[";
    for (size_t i = 0; i < sets.size(); ++i) {
        if (i > 0) text += ", ";
        text += sets[i].toString();
    }
    text += ']';
    return text;
}

// Text for a rule the whole class relies on: a flow that becomes empty is erased at once, so the
// front flow can be asked for its first range without a further test.
const char* const EMPTY_FLOW = "Scheduled RangeSets can't be empty";

}  // namespace

// One event noted during an update and delivered at its end. FILE_SIZE_DISCOVERED uses fileSize
// and leaves rs empty; the other kinds use rs.
struct DownloadManager::QueuedEvent {
    enum class Kind { FLOW_SCHEDULED, GOAL_CHANGED, GOAL_MET, FILE_SIZE_DISCOVERED };

    Kind kind;
    util::RangeSet rs;
    int64_t fileSize = -1;

    const char* name() const {
        switch (kind) {
            case Kind::FLOW_SCHEDULED: return "flowScheduled";
            case Kind::GOAL_CHANGED: return "goalChanged";
            case Kind::GOAL_MET: return "goalMet";
            case Kind::FILE_SIZE_DISCOVERED: return "fileSizeDiscovered";
        }
        return "?";
    }
};

std::shared_ptr<DownloadManager> DownloadManager::create(std::shared_ptr<KelvraDispatch> dispatch) {
    return std::make_shared<DownloadManager>(std::make_shared<DispatchEventSink>(std::move(dispatch)));
}

DownloadManager::DownloadManager(std::shared_ptr<EventSink> events) : events_(std::move(events)) {
    // Tests the member, since the parameter has already been moved from.
    if (events_ == nullptr) throw platform::NullPointerException("events");
}

DownloadManager::~DownloadManager() = default;

// ---- events ----

template <typename Body>
void DownloadManager::update(Body&& body) {
    // The lock is held until the events are queued, so their order matches the order of the state
    // changes across threads. Nothing is rolled back when the body throws: the changes made so far
    // stay, which is why their events are still queued before the exception goes on to the caller.
    platform::Synchronized sync(lock_);
    Events events;
    try {
        body(events);
    } catch (...) {
        queueAfterFailure(events);
        throw;
    }
    queue(events);
}

void DownloadManager::queue(Events& events) {
    // The range sets are moved out of the events, so a list can be delivered only once.
    for (QueuedEvent& e : events) {
        switch (e.kind) {
            case QueuedEvent::Kind::FLOW_SCHEDULED:
                events_->flowScheduled(*this, std::move(e.rs));
                break;
            case QueuedEvent::Kind::GOAL_CHANGED:
                events_->goalChanged(*this, std::move(e.rs));
                break;
            case QueuedEvent::Kind::GOAL_MET:
                events_->goalMet(*this, std::move(e.rs));
                break;
            case QueuedEvent::Kind::FILE_SIZE_DISCOVERED:
                events_->fileSizeDiscovered(*this, e.fileSize);
                break;
        }
    }
}

void DownloadManager::queueAfterFailure(Events& events) noexcept {
    // The failure of the operation is what the caller must see; a dispatch
    // that refuses these events as well is only worth a log line.
    try {
        queue(events);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Events of a failed operation were not queued: " << platform::describe(e));
    } catch (...) {
        LOG4CXX_WARN(logger(), "Events of a failed operation were not queued");
    }
}

// ---- goal and file size ----

void DownloadManager::setGoal(util::RangeSet goal) {
    update([&](Events& events) { setGoalLocked(std::move(goal), events); });
}

void DownloadManager::setGoalLocked(util::RangeSet goal, Events& events) {
    // Once the goal is met it is final: a later goal is ignored and no second GOAL_CHANGED or
    // GOAL_MET comes from here.
    if (goal_.has_value() && isDownloadCompleteLocked()) return;
    applyFileSize(goal, fileSize_);
    goal_ = std::move(goal);
    // Missing is rebuilt from the clipped goal less what has already arrived. With 0-49 received,
    // a goal of 0-99 leaves 50-99 missing. An open-ended goal can't be met until the file size
    // cuts off its tail, as received refuses infinite ranges.
    missing_ = *goal_;
    missing_.remove(received_);
    events.push_back({QueuedEvent::Kind::GOAL_CHANGED, *goal_});
    // The goal can be met right here, for instance when a newly learned file size removes the only
    // part that was still missing.
    if (isDownloadCompleteLocked()) events.push_back({QueuedEvent::Kind::GOAL_MET, *goal_});
}

std::optional<util::RangeSet> DownloadManager::getGoal() const {
    platform::Synchronized sync(lock_);
    return goal_;
}

void DownloadManager::setFileSize(int64_t fileSize) {
    update([&](Events& events) {
        // A size below -1 (a negative Content-Length, say) would clip the goal
        // away, and an empty goal counts as received.
        if (fileSize < -1) throw platform::IllegalArgumentException("fileSize must be >= -1");
        // Repeating the known size is accepted; a different one, including -1, is refused once a
        // size is known.
        if (fileSize_ != -1 && fileSize_ != fileSize)
            throw platform::IllegalStateException("file size has already been set :old fileSize=" +
                                                  std::to_string(fileSize_) +
                                                  ",new fileSize=" + std::to_string(fileSize));
        fileSize_ = fileSize;
        // Published apart from the locked field so that getFileSize needs no lock. A reader may
        // therefore see the size before the event for it has been queued.
        publishedFileSize_.store(fileSize, std::memory_order_release);
        if (fileSize != -1) {
            QueuedEvent discovered{QueuedEvent::Kind::FILE_SIZE_DISCOVERED, {}};
            discovered.fileSize = fileSize;
            events.push_back(std::move(discovered));
        }
        if (!goal_.has_value()) throw platform::NullPointerException("goal");
        setGoalLocked(*goal_, events);
        // The list is emptied first and each flow scheduled afresh, so that the new size clips it.
        // With size 100, a flow from 50 onwards becomes 50-99 and a flow 200-299 disappears. Each
        // flow also gives another FLOW_SCHEDULED event.
        std::vector<util::RangeSet> flows = std::exchange(scheduled_, {});
        for (const util::RangeSet& flow : flows) scheduleLocked(flow, events);
    });
}

int64_t DownloadManager::getFileSize() const { return publishedFileSize_.load(std::memory_order_acquire); }

void DownloadManager::applyFileSize(util::RangeSet& rs, int64_t fileSize) {
    // Positions count from 0, so the first one past the end equals the size: for size 100
    // everything from 100 up is removed and 99 stays.
    if (fileSize != -1) rs.remove(util::Range(fileSize, true));
}

// ---- flows ----

void DownloadManager::schedule(const util::RangeSet& flow) {
    update([&](Events& events) { scheduleLocked(flow, events); });
}

void DownloadManager::schedule(const util::Range& range) { schedule(util::RangeSet(range)); }

void DownloadManager::scheduleLocked(const util::RangeSet& flow, Events& events) {
    if (flow.isEmpty()) throw platform::IllegalArgumentException("Scheduled flows can't be empty.");
    // The event carries the flow as requested, before trimming, and is queued even if nothing of
    // it remains to be fetched.
    events.push_back({QueuedEvent::Kind::FLOW_SCHEDULED, flow});
    util::RangeSet wanted(flow);
    applyFileSize(wanted, fileSize_);
    // Bytes under way or already here are not wanted again: flow 0-99 with 0-49 pending is stored
    // as 50-99. Overlap with other scheduled flows is kept, since each flow has its own urgency.
    // Callers that give bytes back must take them out of pending_ first, or they would be stripped
    // here and lost to the flows.
    wanted.remove(pending_);
    wanted.remove(received_);
    if (!wanted.isEmpty()) scheduled_.push_back(std::move(wanted));
    scheduledDirty_ = true;
}

void DownloadManager::cleanScheduled() {
    platform::Synchronized sync(lock_);
    // Sorting is put off until a query needs the order, so a burst of schedule calls costs one
    // sort.
    if (!scheduledDirty_) return;
    for (const util::RangeSet& flow : scheduled_) util::Util::doAssert(!flow.isEmpty(), EMPTY_FLOW);

    // Each flow's size is counted once rather than in every comparison.
    std::vector<std::pair<Urgency, size_t>> order;
    order.reserve(scheduled_.size());
    for (size_t i = 0; i < scheduled_.size(); ++i) order.emplace_back(Urgency(scheduled_[i]), i);
    // Stable, so flows of equal size keep the order in which they were scheduled.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<util::RangeSet> sorted;
    sorted.reserve(scheduled_.size());
    for (const auto& entry : order) {
        util::RangeSet& flow = scheduled_[entry.second];
        // Only neighbours are compared, so equal flows are dropped when they end up side by side;
        // an equal flow separated by another of the same size stays.
        if (!sorted.empty() && sorted.back() == flow) continue;
        sorted.push_back(std::move(flow));
    }
    scheduled_ = std::move(sorted);
    scheduledDirty_ = false;
}

bool DownloadManager::hasAvailableFlows() {
    platform::Synchronized sync(lock_);
    cleanScheduled();
    return !scheduled_.empty();
}

std::optional<util::Range> DownloadManager::getHighestPriorityRange() {
    platform::Synchronized sync(lock_);
    cleanScheduled();
    if (scheduled_.empty()) return std::nullopt;
    util::Range result = scheduled_.front().getFirst();
    // Widens the most urgent range with the flows that follow it: 0-9, 5-20 and 15-40 give 0-40. A
    // flow with further ranges of its own ends the chain, because those are more urgent than the
    // next flow. So does a next range that starts outside the result or does not reach past its
    // end; 10-19 after 0-9 is not joined.
    for (size_t i = 0; isFirstRangeOnly(scheduled_[i]) && i + 1 < scheduled_.size(); ++i) {
        util::Range cur = scheduled_[i + 1].getFirst();
        if (result.isMaxPosInf()) break;
        if (cur.getMin() < result.getMin() || cur.getMin() > result.getMax()) break;
        if (!cur.isMaxPosInf() && cur.getMax() <= result.getMax()) break;
        result = cur.isMaxPosInf() ? util::Range(result.getMin(), true)
                                   : util::Range(result.getMin(), cur.getMax());
    }
    return result;
}

std::vector<util::RangeSet> DownloadManager::scheduledSnapshot() {
    platform::Synchronized sync(lock_);
    cleanScheduled();
    // Returns a copy, which the caller can walk without the lock.
    return scheduled_;
}

void DownloadManager::forEachScheduled(const std::function<void(const util::RangeSet&)>& visit) {
    platform::Synchronized sync(lock_);
    cleanScheduled();
    // The visitor runs under the lock on the live list, so it must not schedule or otherwise
    // change flows: that would invalidate this loop's iterators.
    for (const util::RangeSet& flow : scheduled_) visit(flow);
}

// ---- pending, received, failed, canceled ----

void DownloadManager::pending(const util::RangeSet& rs, const util::RangeSet* dups) {
    update([&](Events&) { pendingLocked(rs, dups); });
}

void DownloadManager::pendingLocked(const util::RangeSet& rs, const util::RangeSet* dups) {
    util::RangeSet rem(rs);
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        // What no flow accounts for stays in rem. This must come before the flow is cut, or the
        // flow would no longer cover the bytes it is meant to account for.
        rem.remove(*it);
        it->remove(rs);
        if (it->isEmpty())
            it = scheduled_.erase(it);
        else
            ++it;
    }
    if (dups != nullptr) {
        // Bytes already received are on no flow, so a caller booking them again has to name them
        // exactly: with 0-19 received and 0-99 booked, rem is 0-19 and dups must be 0-19. The text
        // is built only on a mismatch.
        if (!(rem == *dups))
            util::Util::doAssert(
                false,
                "The unsolicited duplicate bytes do not match theoutstanding requirements.  The "
                "'unsolicited' dups must already been scheduled or rescheduled due to cancelation or a "
                "change in pending bytes : requirements=" +
                    rem.toString() + ", rs=" + rs.toString() + " dups=" + dups->toString());
        rem.clear();
    }
    // Tested as an overlap rather than by adding up sizes: a sum of sizes
    // cannot tell disjoint from overlapping once either set is open-ended
    // (size -1), and could overflow for huge sets.
    bool overlapping = overlaps(pending_, rs);
    // The overlap had to be tested before this line; afterwards it would be found for any
    // non-empty rs.
    pending_.add(rs);
    if (overlapping) util::Util::doAssert(false, "Some of the bytes had been already made pending");
    if (!rem.isEmpty())
        util::Util::doAssert(false, "Some bytes have not yet been scheduled : " + rem.toString() +
                                        ", rs=" + rs.toString() +
                                        ", dups=" + (dups != nullptr ? dups->toString() : "null"));
}

// Settles rem against the canceled marks; both sides lose what they share. The marks stay separate
// because a byte can be canceled more than once, and one call uses up one mark per byte. With
// marks 0-9 and 5-14, a rem of 0-7 leaves 8-9 and 5-14.
bool DownloadManager::takeFromCanceled(util::RangeSet& rem) {
    bool matched = false;
    for (auto it = canceled_.begin(); it != canceled_.end() && !rem.isEmpty();) {
        // Sets that share no position would change neither side.
        if (!overlaps(*it, rem)) {
            ++it;
            continue;
        }
        matched = true;
        // The mark must lose what rem held before this step, and rem is cut first.
        util::RangeSet before(rem);
        rem.remove(*it);
        it->remove(before);
        if (it->isEmpty())
            it = canceled_.erase(it);
        else
            ++it;
    }
    return matched;
}

void DownloadManager::received(const util::RangeSet& rs) {
    update([&](Events& events) {
        if (rs.isMaxPosInf())
            throw platform::IllegalArgumentException("Can't receive infinite bytes : " + rs.toString());
        // Most batches touch nothing that was given back: they are booked
        // as they came, without a copy.
        const bool touchesCanceled =
            !rs.isEmpty() && std::any_of(canceled_.begin(), canceled_.end(),
                                         [&rs](const util::RangeSet& c) { return overlaps(c, rs); });
        std::optional<util::RangeSet> rest;
        if (touchesCanceled) rest.emplace(rs);
        const util::RangeSet& rem = rest ? *rest : rs;
        if (rest && takeFromCanceled(*rest)) {
            // Bytes given back when their request was canceled arrived all
            // the same: no flow needs them any more.
            util::RangeSet late(rs);
            late.remove(rem);
            if (!late.isEmpty()) {
                for (auto it = scheduled_.begin(); it != scheduled_.end();) {
                    util::Util::doAssert(!it->isEmpty(), EMPTY_FLOW);
                    it->remove(late);
                    if (it->isEmpty())
                        it = scheduled_.erase(it);
                    else
                        ++it;
                }
            }
        }
        if (!pending_.contains(rem))
            throw platform::IllegalStateException(
                "The bytes to be received were not previously set pending : pending=" +
                pending_.toString() + ",rs=" + rs.toString());
        pending_.remove(rem);
        received_.add(rs);
        missing_.remove(rs);
        if (isDownloadCompleteLocked()) events.push_back({QueuedEvent::Kind::GOAL_MET, *goal_});
    });
}

void DownloadManager::failed(const util::RangeSet& rs) {
    update([&](Events& events) { failedLocked(rs, events); });
}

void DownloadManager::failedLocked(const util::RangeSet& rs, Events& events) {
    util::RangeSet rem(rs);
    takeFromCanceled(rem);
    // Whatever is left was taken back and re-scheduled when it was canceled.
    if (rem.isEmpty()) return;
    if (!pending_.contains(rem))
        throw platform::IllegalStateException(
            "The bytes to be failed were not previously set pending : pending=" + pending_.toString() +
            ",rs=" + rs.toString());
    // Taken out of pending before scheduling, because scheduleLocked drops pending bytes.
    pending_.remove(rem);
    scheduleLocked(rem, events);
}

void DownloadManager::canceled(const util::RangeSet& rs) {
    update([&](Events& events) { canceledLocked(rs, events); });
}

void DownloadManager::canceledLocked(const util::RangeSet& rs, Events& events) {
    // An empty set would make scheduleLocked throw.
    if (rs.isEmpty()) return;
    pending_.remove(rs);
    // The mark lets the canceled request still deliver or fail these bytes without an error, while
    // the flow below offers them to other requests straight away.
    canceled_.push_back(rs);
    scheduleLocked(rs, events);
}

void DownloadManager::changePending(const util::RangeSet& oldPending, const util::RangeSet& newPending) {
    update([&](Events& events) {
        // failed() below uses up the canceled marks of the old bytes; those
        // the new booking covers too are canceled again afterwards, so that
        // they stay available to other sources and their late arrival is
        // still accepted.
        util::RangeSet keep;
        if (!canceled_.empty()) {
            util::RangeSet allCanceled;
            for (const util::RangeSet& c : canceled_) allCanceled.add(c);
            keep = oldPending.intersect(newPending).intersect(allCanceled);
        }
        failedLocked(oldPending, events);
        // With the old bytes returned, whatever is still pending here belongs to another booking.
        // Moving 0-99 to 50-149 while 100-149 is pending elsewhere cancels 100-149, books 50-149
        // and leaves 0-49 scheduled; the mark on 100-149 covers the second arrival.
        util::RangeSet taken = newPending.intersect(pending_);
        if (!taken.isEmpty()) canceledLocked(taken, events);
        if (!newPending.isEmpty()) {
            // Puts the new bytes on a flow so that pendingLocked finds them there; those already
            // received are stripped again and passed as dups.
            scheduleLocked(newPending, events);
            util::RangeSet dups = newPending.intersect(received_);
            pendingLocked(newPending, &dups);
        }
        if (!keep.isEmpty()) canceledLocked(keep, events);
    });
}

// ---- queries ----

bool DownloadManager::isDownloadCompleteLocked() const {
    // An empty missing_ means nothing until a goal exists, so both are tested.
    return goal_.has_value() && missing_.isEmpty();
}

bool DownloadManager::isDownloadComplete() const {
    platform::Synchronized sync(lock_);
    return isDownloadCompleteLocked();
}

bool DownloadManager::isPartiallyCanceled(const util::Range& range) const {
    platform::Synchronized sync(lock_);
    return std::any_of(canceled_.begin(), canceled_.end(),
                       [&](const util::RangeSet& c) { return overlaps(c, range); });
}

bool DownloadManager::isPartiallyCanceled(const util::RangeSet& rs) const {
    platform::Synchronized sync(lock_);
    return std::any_of(canceled_.begin(), canceled_.end(),
                       [&](const util::RangeSet& c) { return overlaps(c, rs); });
}

util::RangeSet DownloadManager::getPending() const {
    platform::Synchronized sync(lock_);
    return pending_;
}

util::RangeSet DownloadManager::getReceived() const {
    platform::Synchronized sync(lock_);
    return received_;
}

std::vector<util::RangeSet> DownloadManager::getCanceled() const {
    platform::Synchronized sync(lock_);
    return canceled_;
}

bool DownloadManager::isReceived(const util::RangeSet& rs) const {
    platform::Synchronized sync(lock_);
    return received_.contains(rs);
}

bool DownloadManager::isPartiallyReceived(const util::Range& range) const {
    platform::Synchronized sync(lock_);
    return overlaps(received_, range);
}

std::string DownloadManager::toString() const {
    platform::Synchronized sync(lock_);
    // Lists the flows as stored, without sorting them first, so that asking for the text changes
    // nothing.
    return "DownloadManager[goal=" + (goal_.has_value() ? goal_->toString() : std::string("null")) +
           ",fileSize=" + std::to_string(fileSize_) + ",scheduled=" + listText(scheduled_) +
           ",pending=" + pending_.toString() + ",received=" + received_.toString() +
           ",canceled=" + listText(canceled_) + "]";
}

}  // namespace kelvra
