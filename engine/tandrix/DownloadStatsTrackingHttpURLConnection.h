#pragma once
// The wrapper the browser-facing proxy puts around every proxied HTTP
// connection: its response stream counts the bytes the browser side reads
// and when the first and the last came, and its close hands the download's
// rate to the download history and its record to the statistics poster.
//
// The rate goes to the history only when bytes were read and time passed
// between the first and the last (an empty or instant download has no rate;
// a zero would only drag the history down). A second close does nothing.

#include "io/FileRegionSource.h"
#include "net/FilterHttpURLConnection.h"
#include "tandrix/TandrixDownloadStats.h"

#include <memory>
#include <mutex>

namespace tandrix {

class DownloadHistory;

class DownloadStatsTrackingHttpURLConnection : public net::FilterHttpURLConnection {
public:
    // Counts into stats; history may be null.
    DownloadStatsTrackingHttpURLConnection(std::shared_ptr<platform::HttpURLConnection> target,
                                           std::shared_ptr<TandrixDownloadStats> stats,
                                           std::shared_ptr<DownloadHistory> history);

    // The same counting stream on every call, made around the target's on
    // the first.
    std::shared_ptr<platform::InputStream> getInputStream() override;

    const std::shared_ptr<TandrixDownloadStats>& getStats() const { return stats_; }

    class StatsTrackingInputStream;

private:
    std::shared_ptr<TandrixDownloadStats> stats_;
    std::shared_ptr<DownloadHistory> history_;
    std::mutex mutex_;
    std::shared_ptr<StatsTrackingInputStream> stream_;
};

class DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream : public platform::InputStream,
                                                                         public io::FileRegionSource {
public:
    StatsTrackingInputStream(std::shared_ptr<platform::InputStream> in, std::shared_ptr<platform::HttpURLConnection> target,
                             std::shared_ptr<TandrixDownloadStats> stats, std::shared_ptr<DownloadHistory> history);

    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int32_t read() override;
    int32_t available() override;
    // The wrapped stream's region, counted as read now; the last byte's
    // time is the close's, after the region was sent.
    std::optional<Region> takeFileRegion() override;
    // Closes the wrapped stream, then records the rate and posts the
    // record; a failure of either leaves the stream to be closed again.
    void close() override;

private:
    std::shared_ptr<platform::InputStream> in_;
    std::shared_ptr<platform::HttpURLConnection> target_;
    std::shared_ptr<TandrixDownloadStats> stats_;
    std::shared_ptr<DownloadHistory> history_;
    std::mutex closeLock_;
    bool closed_ = false;
};

}  // namespace tandrix
