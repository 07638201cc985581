#pragma once
// The scheduler the engine creates: a BulkScheduler that watches every range
// request (but the early authoritative one) with a BottleneckAvoider. Every
// 2000 ms the avoider checks its request: one that received nothing since the
// last check while no flow is left hands its pending bytes back for other
// sources (it keeps running and may still win), and one that has run for more
// than 20000 ms is given up.
//
// API (besides BulkScheduler):
//   create(context, dispatch, raf, hv, manager[, hooks])
//   scheduleRange(source), splitRange(source), takeOverRange(source),
//   probeRange(source)
//                           as the base, then starts an avoider for the new
//                           request
//   rangeDownloadDone(rd)   as the base, then drops and cancels rd's avoider
//   getBottleneckAvoider(rd)  the current avoider of rd, or none (tests)
//
// The avoider runs on the context's timer and only posts a BottleneckCheck
// to the dispatch while it runs; the check runs on the dispatch thread.

#include "kelvra/BulkScheduler.h"

#include <cstdint>
#include <map>
#include <memory>

namespace kelvra {

class StreamingScheduler : public BulkScheduler {
public:
    class BottleneckAvoider;
    class BottleneckCheck;

    static constexpr int64_t CHECK_INTERVAL = 2000;
    static constexpr int64_t MAX_DURATION = 20000;

    static std::shared_ptr<StreamingScheduler> create(std::shared_ptr<KelvraContext> context,
                                                      std::shared_ptr<KelvraDispatch> dispatch,
                                                      std::shared_ptr<io::Raf> raf,
                                                      std::shared_ptr<verifier::HeaderVerifier> hv,
                                                      std::shared_ptr<DownloadManager> downloadManager,
                                                      Hooks hooks = {});
    // Use create; public only for std::make_shared.
    StreamingScheduler(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch,
                       std::shared_ptr<io::Raf> raf, std::shared_ptr<verifier::HeaderVerifier> hv,
                       std::shared_ptr<DownloadManager> downloadManager, Hooks hooks);
    ~StreamingScheduler() override;

    std::shared_ptr<RangeDownloader> scheduleRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> splitRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> takeOverRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> probeRange(const std::shared_ptr<RangeSource>& source) override;
    void rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd) override;

    std::shared_ptr<BottleneckAvoider> getBottleneckAvoider(const RangeDownloader& rd) const;

private:
    friend class BottleneckCheck;

    void startBottleneckAvoider(const std::shared_ptr<RangeDownloader>& rd);
    // The check of one avoider, on the dispatch thread.
    void checkBottleneck(const std::shared_ptr<BottleneckAvoider>& avoider);

    std::map<Key, std::shared_ptr<BottleneckAvoider>> bottleneckAvoiders_;
};

}  // namespace kelvra
