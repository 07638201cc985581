/*
 * Picks one range of bytes for a source and wraps it in a downloader. Both schedule methods start
 * from chooseParentRange and return null when it finds nothing; otherwise a piece is cut from one
 * end of the parent, or of a window on it, and handed to createRangeDownloader. Rates are bytes
 * per millisecond and times are milliseconds, so their product is a byte count. The manager is
 * read under its lock in short separate holds, which end before a downloader is made.
 */
#include "kelvra/BulkScheduler.h"

#include "kelvra/DownloadManager.h"
#include "kelvra/RangeSource.h"
#include "platform/Monitor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace kelvra {

namespace {

int64_t saturate(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int64_t add(int64_t a, int64_t b) { return saturate(static_cast<__int128>(a) + b); }

// A double cut toward zero to 64 bits, held at the limits; NaN gives 0.
int64_t toLong(double d) {
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, one past INT64_MAX, so equality must be caught too
    // before the cast.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// The length of a piece cut from a range: at least one byte, so that a cut
// is always a valid range.
int64_t pieceLength(const util::Range& range, int64_t minimum, int64_t maximum) {
    const int64_t half = range.size() / 2;  // an unbounded range has size -1, half 0
    // The minimum outranks the half: with a minimum of 32768, a 20000-byte range gives 32768, and
    // the callers trim the cut to the range.
    return std::max<int64_t>(1, std::max(minimum, std::min(maximum, half)));
}

}  // namespace

std::shared_ptr<BulkScheduler> BulkScheduler::create(std::shared_ptr<KelvraContext> context,
                                                     std::shared_ptr<KelvraDispatch> dispatch,
                                                     std::shared_ptr<io::Raf> raf,
                                                     std::shared_ptr<verifier::HeaderVerifier> hv,
                                                     std::shared_ptr<DownloadManager> downloadManager, Hooks hooks) {
    return std::make_shared<BulkScheduler>(std::move(context), std::move(dispatch), std::move(raf), std::move(hv),
                                           std::move(downloadManager), std::move(hooks));
}

BulkScheduler::BulkScheduler(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch,
                             std::shared_ptr<io::Raf> raf, std::shared_ptr<verifier::HeaderVerifier> hv,
                             std::shared_ptr<DownloadManager> downloadManager, Hooks hooks)
    : AbstractRangeScheduler(std::move(context), std::move(dispatch), std::move(raf), std::move(hv),
                             std::move(downloadManager), std::move(hooks)),
      startTime_(now()) {}

// For 0 to 99 with minimum 10 and maximum 30, the half is 50 and the length 30, giving 70 to 99.
// Both ends are inclusive, hence the + 1.
util::Range BulkScheduler::calculateSuffixRange(const util::Range& range, int64_t minimum, int64_t maximum) {
    const int64_t length = pieceLength(range, minimum, maximum);
    const int64_t first = saturate(static_cast<__int128>(range.getMax()) + 1 - length);
    return util::Range(std::max(range.getMin(), first), range.getMax());
}

util::Range BulkScheduler::calculatePrefixRange(const util::Range& range, int64_t minimum, int64_t maximum) {
    const int64_t length = pieceLength(range, minimum, maximum);
    const int64_t last = saturate(static_cast<__int128>(range.getMin()) + length - 1);
    return util::Range(range.getMin(), std::min(last, range.getMax()));
}

int64_t BulkScheduler::calculateTimeGiven(int64_t toBoundary, int64_t needed) {
    if (toBoundary > needed) return toBoundary;
    // With 3000 ms to the boundary and 5000 needed, behind is 2000 and the result 13000, one
    // period past that boundary. An exact tie also moves on by a full period.
    const __int128 behind = static_cast<__int128>(needed) - toBoundary;
    return saturate(static_cast<__int128>(needed) + PERIOD - behind % PERIOD);
}

std::optional<util::Range> BulkScheduler::chooseParentRange(const util::RangeSet& available) {
    if (available.isEmpty()) return std::nullopt;
    std::optional<util::Range> hp;
    {
        platform::Synchronized sync(manager().getLock());
        hp = manager().getHighestPriorityRange();
    }
    if (!hp) return std::nullopt;
    // Only the top range is tried: a source holding none of its bytes gets nothing here, whatever
    // else it has.
    const util::RangeSet both = util::RangeSet(*hp).intersect(available);
    if (both.isEmpty()) return std::nullopt;
    return both.getFirst();
}

std::shared_ptr<RangeDownloader> BulkScheduler::scheduleSmallRange(const std::shared_ptr<RangeSource>& source) {
    const std::optional<util::Range> parent = chooseParentRange(*source->getAvailableRanges());
    if (!parent) return nullptr;
    const util::Range window(parent->getMin(), std::min(add(parent->getMin(), PROBE_WINDOW), parent->getMax()));
    // Equal minimum and maximum cancel the half-size limit, so the probe is shorter than
    // PROBE_SIZE only when the window is.
    return createRangeDownloader(source, calculateSuffixRange(window, PROBE_SIZE, PROBE_SIZE), getRaf());
}

std::shared_ptr<RangeDownloader> BulkScheduler::scheduleNormalRange(const std::shared_ptr<RangeSource>& source) {
    std::optional<util::Range> parent = chooseParentRange(*source->getAvailableRanges());
    if (!parent) return nullptr;

    const double aggregate = aggregateRate();
    const double cap = aggregate * MAX_PIECE_MILLIS;
    // Clipping comes first, so a later suffix cut is taken from the end of the clipped parent. At
    // 100 bytes/ms the cap is 10000000 bytes.
    if (cap > MIN_CLIP && !parent->isMinNegInf() && !parent->isMaxPosInf() &&
        static_cast<double>(parent->size()) > cap)
        parent = util::Range(parent->getMin(), std::min(add(parent->getMin(), toLong(cap)), parent->getMax()));

    // The source's rate first: one that is not a number stays.
    const double rate = std::min(source->getRate(), aggregate);
    const int64_t sinceStart = now() - startTime_;
    // The double remainder keeps this in 0 to 9999 even if the clock steps back: -3000 becomes
    // 7000, leaving 3000 to the boundary.
    const int64_t intoPeriod = ((sinceStart % PERIOD) + PERIOD) % PERIOD;
    const int64_t toBoundary = PERIOD - intoPeriod;

    int64_t minTime = toLong(static_cast<double>(MIN_PIECE) / rate);
    if (minTime <= 1000) minTime = 1000;
    const int64_t rtt = source->getLastConnectTime();
    // Time for the smallest piece plus one round trip, or two round trips when the trip is the
    // longer part. At 10 bytes/ms and an rtt of 200 this is 3276 + 200 = 3476.
    const int64_t needed = rtt == -1 || rtt <= minTime ? add(minTime, rtt) : saturate(static_cast<__int128>(rtt) * 2);
    int64_t timeGiven = calculateTimeGiven(toBoundary, needed);
    // The round trip carries no bytes, so it comes off the slot: with 3000 ms to the boundary,
    // that example gets 13000 - 200 = 12800 ms, or 128000 bytes.
    if (rtt != -1) timeGiven = saturate(static_cast<__int128>(timeGiven) - rtt);

    const double bytesInTime = static_cast<double>(timeGiven) * rate;
    double minBytes = rate * 1000.0;
    // Also catches a rate that is not a number.
    if (!(minBytes > static_cast<double>(MIN_PIECE))) minBytes = static_cast<double>(MIN_PIECE);

    bool canceledBefore;
    {
        platform::Synchronized sync(manager().getLock());
        canceledBefore = manager().isPartiallyCanceled(*parent);
    }
    const int64_t minimum = toLong(minBytes);
    const int64_t maximum = toLong(bytesInTime);
    const util::Range piece = canceledBefore || needed > PERIOD ? calculateSuffixRange(*parent, minimum, maximum)
                                                                : calculatePrefixRange(*parent, minimum, maximum);
    return createRangeDownloader(source, piece, getRaf());
}

}  // namespace kelvra
