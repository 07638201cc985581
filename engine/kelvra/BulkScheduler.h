#pragma once
// How a range is cut for a source. A source that never connected gets a
// probe: the last 16384 bytes of the first megabyte of its parent range. A
// connected source gets a piece sized from the slower of its rate and the
// download's, to end near the next 10-second boundary (counted from the
// scheduler's start) after one round trip: at least one second's worth and
// at least 32768 bytes, at most half the parent. Slow or distant sources,
// and parents that overlap bytes given up before, are served from the end
// of the parent, all others from its start. At a rate of 0 the arithmetic
// saturates and the piece is 32768 bytes (the whole parent when shorter).
//
// API (besides AbstractRangeScheduler):
//   BulkScheduler(context, dispatch, raf, hv, manager[, hooks])
//   chooseParentRange(available)   the lowest range of the highest-priority
//                                  range within the available bytes, or none
//   scheduleSmallRange(source), scheduleNormalRange(source)
//   calculateSuffixRange(range, min, max), calculatePrefixRange(...)
//                                  length = max(min, min(max, size / 2))
//   calculateTimeGiven(toBoundary, needed)
//                                  toBoundary when it exceeds needed, else
//                                  the first period boundary after needed
//                                  (saturating)
//   getStartTime()
//
// Created through StreamingScheduler in production; own instances are for
// tests.

#include "kelvra/AbstractRangeScheduler.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra {

class BulkScheduler : public AbstractRangeScheduler {
public:
    static constexpr int64_t PERIOD = 10000;
    static constexpr int64_t PROBE_WINDOW = 1000000;
    static constexpr int64_t MIN_PIECE = 32768;
    static constexpr double MAX_PIECE_MILLIS = 100000.0;
    static constexpr double MIN_CLIP = 262144.0;

    static std::shared_ptr<BulkScheduler> create(std::shared_ptr<KelvraContext> context,
                                                 std::shared_ptr<KelvraDispatch> dispatch,
                                                 std::shared_ptr<io::Raf> raf,
                                                 std::shared_ptr<verifier::HeaderVerifier> hv,
                                                 std::shared_ptr<DownloadManager> downloadManager, Hooks hooks = {});
    // Use create; public only for std::make_shared.
    BulkScheduler(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch,
                  std::shared_ptr<io::Raf> raf, std::shared_ptr<verifier::HeaderVerifier> hv,
                  std::shared_ptr<DownloadManager> downloadManager, Hooks hooks);

    static util::Range calculateSuffixRange(const util::Range& range, int64_t minimum, int64_t maximum);
    static util::Range calculatePrefixRange(const util::Range& range, int64_t minimum, int64_t maximum);
    static int64_t calculateTimeGiven(int64_t toBoundary, int64_t needed);

    int64_t getStartTime() const { return startTime_; }

    std::optional<util::Range> chooseParentRange(const util::RangeSet& available) override;
    std::shared_ptr<RangeDownloader> scheduleSmallRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> scheduleNormalRange(const std::shared_ptr<RangeSource>& source) override;

private:
    int64_t startTime_;
};

}  // namespace kelvra
