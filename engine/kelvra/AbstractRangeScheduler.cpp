#include "kelvra/AbstractRangeScheduler.h"

#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeSnarfer.h"
#include "kelvra/RangeSource.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/NameableTimer.h"
#include "util/Util.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.kelvra.AbstractRangeScheduler");
    return log;
}

int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The key an iterator of an ordered set or map of keys stands at.
template <typename It>
auto keyAt(const It& it) {
    if constexpr (requires { it->first; }) {
        return it->first;
    } else {
        return *it;
    }
}

template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> p, const char* what) {
    if (!p) throw platform::NullPointerException(what);
    return p;
}

}  // namespace

AbstractRangeScheduler::AbstractRangeScheduler(std::shared_ptr<KelvraContext> context,
                                               std::shared_ptr<KelvraDispatch> dispatch,
                                               std::shared_ptr<io::Raf> raf,
                                               std::shared_ptr<verifier::HeaderVerifier> hv,
                                               std::shared_ptr<DownloadManager> downloadManager, Hooks hooks)
    : context_(required(std::move(context), "context")), dispatch_(required(std::move(dispatch), "dispatch")),
      raf_(required(std::move(raf), "raf")), hv_(required(std::move(hv), "header verifier")),
      downloadManager_(required(std::move(downloadManager), "download manager")),
      clock_(hooks.clock ? std::move(hooks.clock) : Clock(systemMillis)), scheduleTask_(std::move(hooks.scheduleTask)),
      startTimeOf_(std::move(hooks.startTimeOf)), cut_(std::move(hooks.cut)),
      rc_(util::RateCalculator::DEFAULT_INTERVAL_LENGTH, util::RateCalculator::DEFAULT_HISTORY_SIZE,
          util::RateCalculator::DEFAULT_HISTORY_WEIGHT, clock_) {
    const int64_t f = hv_->getFileSize();
    if (f < -1) throw platform::IllegalArgumentException("fileSize must be >= -1");
    if (!scheduleTask_) {
        // The context owns the timer and outlives the scheduler's tasks.
        KelvraContext* ctx = context_.get();
        scheduleTask_ = [ctx](const std::shared_ptr<util::TimerTask>& task, int64_t delay) {
            ctx->getTimer()->schedule(task, delay);
        };
    }
    downloadManager_->setFileSize(f);
}

AbstractRangeScheduler::~AbstractRangeScheduler() = default;

AbstractRangeScheduler::Key AbstractRangeScheduler::keyOf(const RangeDownloader& rd) { return rd.identity(); }

int64_t AbstractRangeScheduler::now() const { return clock_(); }

double AbstractRangeScheduler::aggregateRate() { return rc_.getRate(now()); }

void AbstractRangeScheduler::scheduleTask(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis) {
    scheduleTask_(task, delayMillis);
}

int64_t AbstractRangeScheduler::startTimeOf(const RangeDownloader& rd) const {
    return startTimeOf_ ? startTimeOf_(rd) : rd.getStartTime();
}

std::optional<int64_t> AbstractRangeScheduler::cut(RangeDownloader& rd, int64_t newMax, int64_t limit) {
    return cut_ ? cut_(rd, newMax, limit) : rd.truncate(newMax, limit);
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::downloaderOf(const event::EventSource* source) const {
    auto it = downloaders_.find(event::EventSource::identityOf(source));
    // The message is built only on failure: this runs for every event.
    if (it == downloaders_.end())
        util::Util::doAssert(false, "Unknown range downloader: " + (source ? source->toString() : std::string("null")));
    return it->second.rd;
}

const util::RangeSet* AbstractRangeScheduler::pendingOf(Key key) const {
    auto it = pendingRanges_.find(key);
    return it == pendingRanges_.end() ? nullptr : &it->second;
}

std::optional<util::RangeSet> AbstractRangeScheduler::getPendingRanges(const RangeDownloader& rd) const {
    const util::RangeSet* p = pendingOf(keyOf(rd));
    if (!p) return std::nullopt;
    return *p;
}

bool AbstractRangeScheduler::isCanceled(const RangeDownloader& rd) const {
    return canceledDownloaders_.count(keyOf(rd)) != 0;
}

std::shared_ptr<RangeSource> AbstractRangeScheduler::getSource(const RangeDownloader& rd) const {
    auto it = downloaders_.find(keyOf(rd));
    return it == downloaders_.end() ? nullptr : it->second.source;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::createRangeDownloader(
    const std::shared_ptr<RangeSource>& source, const std::optional<util::Range>& r, std::shared_ptr<io::Raf> raf) {
    std::shared_ptr<RangeDownloader> rd = source->createRangeDownloader(r, std::move(raf));
    openRequestsValid_ = false;
    util::RangeSet p = r ? util::RangeSet(*r) : util::RangeSet();
    {
        platform::Synchronized sync(manager().getLock());
        manager().pending(p, nullptr);
    }
    const Key key = keyOf(*rd);
    pendingRanges_[key] = std::move(p);
    const std::shared_ptr<AbstractRangeScheduler> me = shared_from_this();
    dispatch_->addSnarfListener(*rd, me);
    dispatch_->addConnectListener(*rd, me);
    downloaders_[key] = Entry{rd, source};
    return rd;
}

void AbstractRangeScheduler::setHeaders() {
    // Written from the flows where they lie: a goal of many pieces makes
    // flows too large to copy for every request. The lines are only a hint
    // of what else the download wants, most urgent first, and every request
    // carries them: they are held to a size that servers take (many refuse
    // a header block of more than 8 or 16 KiB), the ranges beyond it left
    // out. That also bounds what writing them costs per request.
    size_t lines = 0;
    size_t used = 0;
    manager().forEachScheduled([this, &lines, &used](const util::RangeSet& flow) {
        if (used + SCHEDULED_RANGES_LINE_COST >= MAX_SCHEDULED_RANGES_BYTES) {
            used = MAX_SCHEDULED_RANGES_BYTES;
            return;
        }
        if (lines == headerLines_.size()) headerLines_.emplace_back();
        ScheduledLine& line = headerLines_[lines];
        fillLine(line, flow, MAX_SCHEDULED_RANGES_BYTES - used - SCHEDULED_RANGES_LINE_COST, lines == 0);
        if (line.ranges.empty()) {
            used = MAX_SCHEDULED_RANGES_BYTES;
            return;
        }
        used += SCHEDULED_RANGES_LINE_COST + line.value.size();
        ++lines;
    });
    if (!lines) return;
    bool same = lines == writtenLines_;
    for (size_t i = 0; same && i < lines; ++i) same = headerLines_[i].value == writtenValues_[i];
    if (same) return;
    context_->updateRequestHeaders([this, lines](net::HttpHeadersImpl& headers) {
        headers.setHeader(SCHEDULED_RANGES_HEADER, headerLines_.front().value);
        for (size_t i = 1; i < lines; ++i) headers.addHeader(SCHEDULED_RANGES_HEADER, headerLines_[i].value);
    });
    if (writtenValues_.size() < lines) writtenValues_.resize(lines);
    for (size_t i = 0; i < lines; ++i) writtenValues_[i].assign(headerLines_[i].value);
    writtenLines_ = lines;
}

void AbstractRangeScheduler::fillLine(ScheduledLine& line, const util::RangeSet& flow, size_t room, bool first) {
    static constexpr size_t PREFIX = sizeof("bytes=") - 1;
    auto begin = [&line](size_t i) { return i == 0 ? PREFIX : line.ends[i - 1] + 1; };
    // Requests take the front of a flow, so its ranges are mostly those the
    // line held, less some at the front: those are kept as written, and
    // only what follows them is written anew.
    auto it = flow.begin();
    size_t from = 0;
    size_t to = 0;
    if (it != flow.end()) {
        const util::Range head = *it;
        // Ranges the flow no longer holds at its front.
        while (from < line.ranges.size() && line.ranges[from] != head && !line.ranges[from].isMaxPosInf() &&
               line.ranges[from].getMax() < head.getMin())
            ++from;
        to = from;
        while (to < line.ranges.size() && it != flow.end() && line.ranges[to] == *it) {
            ++to;
            ++it;
        }
    }
    if (to == from) {
        it = flow.begin();
        line.value.assign("bytes=");
        line.ranges.clear();
        line.ends.clear();
    } else {
        const size_t cut = begin(from) - PREFIX;
        line.value.resize(line.ends[to - 1]);
        line.value.erase(PREFIX, cut);
        line.ranges.erase(line.ranges.begin() + static_cast<std::ptrdiff_t>(to), line.ranges.end());
        line.ranges.erase(line.ranges.begin(), line.ranges.begin() + static_cast<std::ptrdiff_t>(from));
        line.ends.erase(line.ends.begin() + static_cast<std::ptrdiff_t>(to), line.ends.end());
        line.ends.erase(line.ends.begin(), line.ends.begin() + static_cast<std::ptrdiff_t>(from));
        for (size_t& e : line.ends) e -= cut;
    }
    // Less room than before: the kept part ends at a range that fits.
    while (!line.ranges.empty() && line.value.size() > room && (line.ranges.size() > 1 || !first)) {
        line.ranges.pop_back();
        line.ends.pop_back();
        line.value.resize(line.ranges.empty() ? PREFIX : line.ends.back());
        it = flow.end();
    }
    for (; it != flow.end(); ++it) {
        const size_t before = line.value.size();
        if (!line.ranges.empty()) line.value += ',';
        net::HttpHeadersParser::toRawRangeField(*it, line.value);
        if (line.value.size() > room && (!line.ranges.empty() || !first)) {
            line.value.resize(before);
            break;
        }
        line.ranges.push_back(*it);
        line.ends.push_back(line.value.size());
    }
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::scheduleRange(const std::shared_ptr<RangeSource>& source) {
    if (!source) throw platform::NullPointerException("source");
    setHeaders();
    int64_t size;
    {
        platform::Synchronized sync(manager().getLock());
        size = manager().getFileSize();
    }
    std::shared_ptr<RangeDownloader> result;
    if (size == -1) {
        // Until the authority has told the size, only it gets one request.
        if (hv_->isAuthoritative(source->getUrl()) && !earlyAuthoritativeDownloader_) {
            std::optional<util::Range> hp;
            {
                platform::Synchronized sync(manager().getLock());
                hp = manager().getHighestPriorityRange();
            }
            result = createRangeDownloader(source, hp, raf_);
            earlyAuthoritativeDownloader_ = result;
        }
        return result;
    }
    result = source->getLastConnectTime() == -1 ? scheduleSmallRange(source) : scheduleNormalRange(source);
    if (!result && source->shouldRefresh()) result = createRangeDownloader(source, std::nullopt, raf_);
    source->setLastScheduleTime();
    return result;
}

double AbstractRangeScheduler::paceOf(const Entry& entry) const { return paceOf(entry, now()); }

double AbstractRangeScheduler::paceOf(const Entry& entry, int64_t t) const {
    // Long enough that a burst at the start does not count for a pace.
    constexpr int64_t MIN_MILLIS = 20;
    constexpr int64_t MIN_BYTES = 32768;
    if (entry.connectedAt == -1 || entry.delivered < MIN_BYTES) return 0;
    const int64_t millis = t - entry.connectedAt;
    if (millis < MIN_MILLIS) return 0;
    return static_cast<double>(entry.delivered) / static_cast<double>(millis);
}

double AbstractRangeScheduler::rateOf(const std::shared_ptr<RangeSource>& source) const {
    return rateOf(source, now());
}

double AbstractRangeScheduler::rateOf(const std::shared_ptr<RangeSource>& source, int64_t t) const {
    for (const auto& [key, entry] : downloaders_) {
        if (entry.source != source) continue;
        if (const double pace = paceOf(entry, t); pace > 0) return pace;
    }
    if (auto it = sourcePace_.find(source->identity()); it != sourcePace_.end()) return it->second;
    return source->getRate();
}

bool AbstractRangeScheduler::measured(const std::shared_ptr<RangeSource>& source, double& rate,
                                      double& latency) const {
    // In a split pass the open requests have been collected before a source
    // is measured, with the paces of every running request's source.
    const bool collected = inSplitPass_ && openRequestsValid_;
    if (collected) {
        for (const SourceMeasure& m : measures_) {
            if (m.source != source.get()) continue;
            rate = m.rate;
            latency = m.latency;
            return m.known;
        }
    }
    int64_t size;
    {
        platform::Synchronized sync(manager().getLock());
        size = manager().getFileSize();
    }
    bool known = false;
    double r = 0;
    double l = 0;
    if (size != -1) {
        // A source that has not shown its rate cannot be said to be faster.
        r = collected ? collectedRateOf(*source) : rateOf(source);
        known = r > 0 && std::isfinite(r) && source->getLastConnectTime() != -1;
        if (known) l = static_cast<double>(source->getLastConnectTime());
    }
    if (collected) measures_.push_back({source.get(), known, r, l});
    rate = r;
    if (known) latency = l;
    return known;
}

double AbstractRangeScheduler::collectedRateOf(const RangeSource& source) const {
    const RangeSource* s = &source;
    auto known = std::find_if(sourcePaces_.begin(), sourcePaces_.end(),
                              [s](const SourcePace& p) { return p.source == s; });
    if (known != sourcePaces_.end() && known->pace > 0) return known->pace;
    if (auto it = sourcePace_.find(s->identity()); it != sourcePace_.end()) return it->second;
    return s->getRate();
}

void AbstractRangeScheduler::collectOpenRequests(std::vector<OpenRequest>& out) const {
    out.clear();
    measures_.clear();
    const int64_t t = now();
    // A source's rate as rateOf reads it: the pace of its first running
    // request (in key order) that has one. Read in one walk for every source
    // rather than one walk per request.
    std::vector<SourcePace>& paces = sourcePaces_;
    paces.clear();
    for (const auto& [key, entry] : downloaders_) {
        const RangeSource* s = entry.source.get();
        auto known = std::find_if(paces.begin(), paces.end(), [s](const SourcePace& p) { return p.source == s; });
        const double pace = paceOf(entry, t);
        if (known == paces.end()) {
            paces.push_back({s, pace});
        } else if (!(known->pace > 0)) {
            known->pace = pace;
        }
    }
    {
        // One hold of the manager's lock for the whole walk: the bytes some
        // request owes that came from elsewhere are asked for each request.
        platform::Synchronized sync(manager().getLock());
        // The sets below are ordered by the same key as the running
        // requests: each is walked once beside them rather than searched
        // for every request.
        const std::less<Key> before;
        auto canceled = canceledDownloaders_.begin();
        auto answered = connected_.begin();
        auto pending = pendingRanges_.begin();
        auto reach = [&before](auto& it, const auto& set, Key key) {
            while (it != set.end() && before(keyAt(it), key)) ++it;
            return it != set.end() && !before(key, keyAt(it));
        };
        for (const auto& [key, entry] : downloaders_) {
            const bool isCanceled = reach(canceled, canceledDownloaders_, key);
            const bool isAnswered = reach(answered, connected_, key);
            const bool hasPending = reach(pending, pendingRanges_, key);
            if (entry.rd == earlyAuthoritativeDownloader_) continue;
            // Bytes already handed back, or an answer not yet booked (its
            // Content-Range would re-book the request).
            if (isCanceled || !isAnswered) continue;
            const util::RangeSet* p = hasPending ? &pending->second : nullptr;
            if (!p || p->getRangeCount() != 1 || p->isMaxPosInf() || p->isMinNegInf()) continue;
            const int64_t unreceived = p->size();
            if (unreceived < 1) continue;
            // Some of what it still owes came from elsewhere (the late bytes
            // of a canceled request): those bytes are in no flow, so they
            // cannot be handed on; it is left to end as it is.
            if (manager().isPartiallyReceived(p->getFirst())) continue;
            // Its own pace for now; the rate is settled below, once the
            // paces of all sources are known.
            out.push_back({{key, 0, paceOf(entry, t), unreceived}, entry.source.get()});
        }
    }
    for (OpenRequest& o : out) {
        double r = o.candidate.rate;
        if (!(r > 0)) r = collectedRateOf(*o.source);
        if (!(r > 0) || !std::isfinite(r)) r = 0;
        o.candidate.rate = r;
        o.candidate.end = r > 0 ? static_cast<double>(o.candidate.unreceived) / r : INFINITY;
    }
    // Latest end first; equal ends in a fixed order.
    std::sort(out.begin(), out.end(), [](const OpenRequest& a, const OpenRequest& b) {
        if (a.candidate.end != b.candidate.end) return a.candidate.end > b.candidate.end;
        return std::less<Key>()(a.candidate.key, b.candidate.key);
    });
}

AbstractRangeScheduler::Candidates AbstractRangeScheduler::candidatesFor(const std::shared_ptr<RangeSource>& source,
                                                                        int64_t minUnreceived) const {
    if (!openRequestsValid_) {
        collectOpenRequests(openRequests_);
        openRequestsValid_ = inSplitPass_;
    }
    return Candidates(openRequests_, source.get(), minUnreceived);
}

void AbstractRangeScheduler::beginSplitPass() {
    measures_.clear();
    inSplitPass_ = true;
    openRequestsValid_ = false;
}

void AbstractRangeScheduler::endSplitPass() {
    measures_.clear();
    inSplitPass_ = false;
    openRequestsValid_ = false;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::splitRange(const std::shared_ptr<RangeSource>& source) {
    if (!source) throw platform::NullPointerException("source");
    // Most visits of a free source in a split pass find no request to cut
    // at all: that is told from the pass's list before the source's own
    // rate is read.
    std::optional<Candidates> candidates;
    if (inSplitPass_) {
        candidates = candidatesFor(source, 2 * MIN_SPLIT_PIECE);
        if (candidates->empty()) return nullptr;
    }
    double rate = 0;
    double latency = 0;
    if (!measured(source, rate, latency)) return nullptr;
    if (!candidates) candidates = candidatesFor(source, 2 * MIN_SPLIT_PIECE);
    for (const Candidate& c : *candidates) {
        if (auto rd = splitOne(c, source, rate, latency)) return rd;
    }
    return nullptr;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::takeOverRange(const std::shared_ptr<RangeSource>& source) {
    if (!source) throw platform::NullPointerException("source");
    std::optional<Candidates> candidates;
    if (inSplitPass_) {
        candidates = candidatesFor(source, 1);
        if (candidates->empty()) return nullptr;
    }
    double rate = 0;
    double latency = 0;
    if (!measured(source, rate, latency)) return nullptr;
    if (!candidates) candidates = candidatesFor(source, 1);
    for (const Candidate& c : *candidates) {
        // Only a running request whose pace is known: one that has not
        // shown a rate yet may just be starting. And only for a clear gain,
        // so that sources of about the same speed never take pieces from
        // each other back and forth.
        if (!(c.rate > 0)) continue;
        if (!(2 * (latency + static_cast<double>(c.unreceived) / rate) <= c.end)) continue;
        const Entry& entry = downloaders_.at(c.key);
        const util::Range cur = pendingOf(c.key)->getFirst();
        {
            platform::Synchronized sync(manager().getLock());
            if (manager().isPartiallyCanceled(cur)) continue;
        }
        // Cut where its bytes have come to: the running request ends there,
        // keeping its connection, and the source takes all it still owed.
        const std::optional<int64_t> agreed = cut(*entry.rd, cur.getMin() - 1, cur.getMax() - 1);
        if (agreed && *agreed < cur.getMin()) return handOver(c.key, cur, source, "taking over");
        // It keeps the bytes its reader has asked for (all it owes when the
        // cut was refused). Beyond one fill, most of them have been read and
        // only their events are still on the way. Within one fill they may
        // not have come at all, and a slow source sends in bursts, so they
        // may come only after the source would have had everything: then
        // the request is ended instead and all it owed goes to the source
        // (bytes on their way all the same are booked as late ones).
        const int64_t kept = agreed ? *agreed - cur.getMin() + 1 : c.unreceived;
        if (kept <= RangeSnarfer::BUFFER_SIZE &&
            !(2 * static_cast<double>(kept) / c.rate < latency + static_cast<double>(c.unreceived) / rate)) {
            if (entry.rd->isCanceled()) continue;
            return takeAll(c.key, cur, source);
        }
        if (!agreed) continue;
        return handOver(c.key, util::Range(*agreed + 1, cur.getMax()), source, "taking over");
    }
    return nullptr;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::splitOne(const Candidate& c,
                                                                  const std::shared_ptr<RangeSource>& source,
                                                                  double rate, double latency) {
    const Key key = c.key;
    const double expectedEnd = c.end;
    const double runningRate = c.rate;
    const auto unreceived = static_cast<double>(c.unreceived);
    // The front part the running request keeps: both parts end together when
    // it goes on at its rate and the source starts after its connect time at
    // its own. A running rate not known yet gives half.
    // A source at less than half the running request's pace would take a
    // small back part that it would deliver last, if its bursts come late,
    // or that a faster source would take over again: it is left to the
    // faster sources.
    if (2 * rate < runningRate) return nullptr;
    const double front = runningRate > 0 ? (latency * rate + unreceived) * runningRate / (runningRate + rate)
                                          : unreceived / 2;
    if (!(front < unreceived)) return nullptr;
    const int64_t back = c.unreceived - static_cast<int64_t>(std::max(0.0, front));
    if (back < MIN_SPLIT_PIECE) return nullptr;
    // Only a source that has the back part sooner than the running request
    // would reach its end.
    if (!(latency + static_cast<double>(back) / rate < expectedEnd)) return nullptr;
    const Entry& entry = downloaders_.at(key);
    const util::Range cur = pendingOf(key)->getFirst();
    const int64_t newMax = cur.getMax() - back;
    {
        // Bytes some canceled request may still deliver are not re-booked.
        platform::Synchronized sync(manager().getLock());
        if (manager().isPartiallyCanceled(util::Range(newMax + 1, cur.getMax()))) return nullptr;
    }
    const std::optional<int64_t> agreed = cut(*entry.rd, newMax, cur.getMax() - MIN_SPLIT_PIECE);
    if (!agreed) return nullptr;

    return handOver(key, util::Range(*agreed + 1, cur.getMax()), source, "splitting");
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::handOver(Key key, const util::Range& part,
                                                                  const std::shared_ptr<RangeSource>& source,
                                                                  const char* what) {
    LOG4CXX_DEBUG(logger(), what << " " << part.toString() << " : " << downloaders_.at(key).rd->toString()
                                 << " for " << source->getUrl().toExternalForm());
    const util::RangeSet partSet(part);
    openRequestsValid_ = false;
    pendingRanges_[key].remove(partSet);
    {
        // The running request will not deliver them: back to the flows, from
        // which the new request books them.
        platform::Synchronized sync(manager().getLock());
        manager().failed(partSet);
    }
    setHeaders();
    std::shared_ptr<RangeDownloader> rd = createRangeDownloader(source, part, raf_);
    source->setLastScheduleTime();
    return rd;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::takeAll(Key key, const util::Range& owed,
                                                                 const std::shared_ptr<RangeSource>& source) {
    const std::shared_ptr<RangeDownloader> running = downloaders_.at(key).rd;
    LOG4CXX_DEBUG(logger(), "ending " << owed.toString() << " : " << running->toString() << " for "
                                      << source->getUrl().toExternalForm());
    openRequestsValid_ = false;
    cancelPending(running);
    running->cancel();
    setHeaders();
    std::shared_ptr<RangeDownloader> rd = createRangeDownloader(source, owed, raf_);
    source->setLastScheduleTime();
    return rd;
}

std::shared_ptr<RangeDownloader> AbstractRangeScheduler::probeRange(const std::shared_ptr<RangeSource>& source) {
    if (!source) throw platform::NullPointerException("source");
    if (source->getLastConnectTime() != -1) return nullptr;
    {
        platform::Synchronized sync(manager().getLock());
        if (manager().getFileSize() == -1) return nullptr;
    }
    const util::RangeSet& available = *source->getAvailableRanges();
    for (const Candidate& c : candidatesFor(source, PROBE_SIZE + MIN_SPLIT_PIECE)) {
        const Entry& entry = downloaders_.at(c.key);
        const util::Range cur = pendingOf(c.key)->getFirst();
        const int64_t newMax = cur.getMax() - PROBE_SIZE;
        const util::Range probe(newMax + 1, cur.getMax());
        if (!available.contains(probe)) continue;
        {
            platform::Synchronized sync(manager().getLock());
            if (manager().isPartiallyCanceled(probe)) continue;
        }
        // Exactly there: a probe asks for a fixed size.
        const std::optional<int64_t> agreed = cut(*entry.rd, newMax, newMax);
        if (!agreed) continue;
        return handOver(c.key, probe, source, "probing");
    }
    return nullptr;
}

void AbstractRangeScheduler::cancelPending(const std::shared_ptr<RangeDownloader>& rd) {
    const Key key = keyOf(*rd);
    if (canceledDownloaders_.count(key)) return;
    const util::RangeSet* p = pendingOf(key);
    if (!p || p->isEmpty()) return;
    {
        platform::Synchronized sync(manager().getLock());
        manager().canceled(*p);
    }
    canceledDownloaders_.insert(key);
}

void AbstractRangeScheduler::rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd) {
    if (rd == earlyAuthoritativeDownloader_) earlyAuthoritativeDownloader_.reset();
    const Key key = keyOf(*rd);
    canceledDownloaders_.erase(key);
    connected_.erase(key);
    if (auto entry = downloaders_.find(key); entry != downloaders_.end()) {
        if (const double pace = paceOf(entry->second); pace > 0)
            sourcePace_[entry->second.source->identity()] = pace;
        downloaders_.erase(entry);
    }
    util::RangeSet p;
    if (auto it = pendingRanges_.find(key); it != pendingRanges_.end()) {
        p = std::move(it->second);
        pendingRanges_.erase(it);
    }
    if (!p.isEmpty()) {
        platform::Synchronized sync(manager().getLock());
        manager().failed(p);
    }
    const std::shared_ptr<AbstractRangeScheduler> me = shared_from_this();
    dispatch_->removeSnarfListener(*rd, me);
    dispatch_->removeConnectListener(*rd, me);
}

void AbstractRangeScheduler::connected(const event::ConnectEvent& e) {
    const std::shared_ptr<RangeDownloader> rd = downloaderOf(e.getSource().get());
    const Key key = keyOf(*rd);
    const std::shared_ptr<const net::EndToEndHeaders>& headers = e.getHeaders();
    const bool authoritative = e.getURL() && hv_->isAuthoritative(*e.getURL());
    int64_t size;
    {
        platform::Synchronized sync(manager().getLock());
        size = manager().getFileSize();
    }
    if (size == -1 && authoritative && headers) {
        const int64_t stated = net::HttpHeadersParser(headers, clock_).getFileSize();
        if (stated != -1) {
            bool flowsLeft;
            {
                platform::Synchronized sync(manager().getLock());
                manager().setFileSize(stated);
                flowsLeft = manager().hasAvailableFlows();
            }
            size = stated;
            util::Util::doAssert(rd == earlyAuthoritativeDownloader_,
                                 "file size learned from a request other than the early authoritative one: " +
                                     rd->toString());
            if (!flowsLeft || stated <= MAX_SINGLE_CONN_FILE_SIZE) {
                // It simply fetches its range to the end.
                earlyAuthoritativeDownloader_.reset();
            } else {
                // Its bytes go back to every source; it keeps running until
                // another request delivers.
                cancelPending(rd);
            }
        }
    }

    util::RangeSet cr;
    if (headers) {
        try {
            if (std::optional<util::Range> contentRange = net::HttpHeadersParser(headers, clock_).getContentRange())
                cr = util::RangeSet(*contentRange);
        } catch (const platform::ParseException&) {
            // An unreadable Content-Range names no bytes.
        }
    }
    if (size == -1 && !cr.isEmpty() && !cr.isMaxPosInf())
        LOG4CXX_WARN(logger(), "Bounded Content-Range received while the file size is unknown: " << e.toString());

    // A body is never read beyond the bytes its request asked for, so a
    // content range reaching past them books nothing more: a source that
    // ignores Range and sends the whole file, a file of another length, or
    // one without a length would otherwise book bytes that no flow wants
    // (even past the end of the file) and upset the manager's accounts.
    if (auto it = pendingRanges_.find(key); it != pendingRanges_.end() && !(it->second == cr)) {
        util::RangeSet booked = cr.intersect(it->second);
        if (!(booked == it->second)) {
            util::RangeSet old = std::move(it->second);
            it->second = booked;
            platform::Synchronized sync(manager().getLock());
            manager().changePending(old, booked);
        }
        if (!authoritative) cancelPending(rd);
    }
    connected_.insert(key);
    if (auto entry = downloaders_.find(key); entry != downloaders_.end()) entry->second.connectedAt = now();
    rc_.update(0, now());
}

void AbstractRangeScheduler::bytesSnarfed(const event::SnarfEvent& e) {
    const std::shared_ptr<RangeDownloader> rd = downloaderOf(e.getSnarfSource().get());
    const Key key = keyOf(*rd);
    // The size matters only while an early request is left to cancel: most
    // byte batches need not ask for it.
    if (earlyAuthoritativeDownloader_ && earlyAuthoritativeDownloader_ != rd) {
        int64_t size;
        {
            platform::Synchronized sync(manager().getLock());
            size = manager().getFileSize();
        }
        if (size > MAX_SINGLE_CONN_FILE_SIZE) {
            earlyAuthoritativeDownloader_->cancel();
            earlyAuthoritativeDownloader_.reset();
        }
    }
    const std::optional<util::Range>& r = e.getRange();
    if (!r) return;
    const util::RangeSet got(*r);
    auto it = pendingRanges_.find(key);
    bool allArrived = false;
    {
        // One hold for the booking and the look at what is still owed.
        platform::Synchronized sync(manager().getLock());
        manager().received(got);
        if (it != pendingRanges_.end()) {
            it->second.remove(got);
            allArrived = manager().isReceived(it->second);
        }
    }
    if (it == pendingRanges_.end()) util::Util::doAssert(false, "No pending bytes for " + rd->toString());
    // What it still owes has arrived from elsewhere (or nothing is owed).
    if (allArrived) rd->cancel();
    if (auto entry = downloaders_.find(key); entry != downloaders_.end()) entry->second.delivered += r->size();
    rc_.update(static_cast<double>(r->size()), now());
}

void AbstractRangeScheduler::snarfCompleted(const event::SnarfEvent& e) {
    const std::shared_ptr<RangeDownloader> rd = downloaderOf(e.getSnarfSource().get());
    int64_t size;
    {
        platform::Synchronized sync(manager().getLock());
        size = manager().getFileSize();
    }
    if (size == -1) {
        util::Util::doAssert(rd == earlyAuthoritativeDownloader_,
                             "completed without a file size but not the early authoritative request: " +
                                 rd->toString());
        const util::RangeSet* p = pendingOf(keyOf(*rd));
        util::Util::doAssert(p != nullptr, "No pending bytes for " + rd->toString());
        if (p->isMaxPosInf()) {
            util::Util::doAssert(p->getRangeCount() == 1, "unexpected pending bytes: " + p->toString());
            // The first byte the open-ended response did not deliver.
            const int64_t end = p->getFirst().getMin();
            platform::Synchronized sync(manager().getLock());
            manager().setFileSize(end);
        } else {
            util::Util::doAssert(p->isEmpty(), "unexpected pending bytes: " + p->toString());
        }
    }
    rangeDownloadDone(rd);
}

void AbstractRangeScheduler::done(const event::EventSource* source) { rangeDownloadDone(downloaderOf(source)); }

void AbstractRangeScheduler::snarfFailed(const event::SnarfEvent& e) { done(e.getSnarfSource().get()); }

void AbstractRangeScheduler::snarfCanceled(const event::SnarfEvent& e) { done(e.getSnarfSource().get()); }

void AbstractRangeScheduler::connectFailed(const event::ConnectEvent& e) { done(e.getSource().get()); }

void AbstractRangeScheduler::connectCanceled(const event::ConnectEvent& e) { done(e.getSource().get()); }

}  // namespace kelvra
