/*
 * Counts a response as it is read and reports it when it is closed. getInputStream wraps the
 * target's stream once; the reads and takeFileRegion then update the shared stats_, and close
 * computes the rate from these figures before handing them on. The stream keeps the target
 * connection as well, because close takes the URL and the strategy header from it.
 */
#include "tandrix/DownloadStatsTrackingHttpURLConnection.h"

#include "tandrix/DownloadHistory.h"
#include "platform/Exception.h"
#include "tandrix/TandrixDownloadStatsPoster.h"

#include <cctype>
#include <chrono>

namespace tandrix {

namespace {

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Drops everything but letters, digits and underscores, so "fast-start;1" becomes "faststart1".
std::string wordCharacters(const std::string& text) {
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
    return out;
}

}  // namespace

DownloadStatsTrackingHttpURLConnection::DownloadStatsTrackingHttpURLConnection(
    std::shared_ptr<platform::HttpURLConnection> target, std::shared_ptr<TandrixDownloadStats> stats,
    std::shared_ptr<DownloadHistory> history)
    : FilterHttpURLConnection(std::move(target)), stats_(std::move(stats)), history_(std::move(history)) {
    if (!stats_) throw platform::NullPointerException("stats");
}

std::shared_ptr<platform::InputStream> DownloadStatsTrackingHttpURLConnection::getInputStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the target fails to give its stream, stream_ stays empty and the next call tries again.
    if (!stream_) stream_ = std::make_shared<StatsTrackingInputStream>(target_->getInputStream(), target_, stats_, history_);
    return stream_;
}

DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::StatsTrackingInputStream(
    std::shared_ptr<platform::InputStream> in, std::shared_ptr<platform::HttpURLConnection> target,
    std::shared_ptr<TandrixDownloadStats> stats, std::shared_ptr<DownloadHistory> history)
    : in_(std::move(in)), target_(std::move(target)), stats_(std::move(stats)), history_(std::move(history)) {
    if (!in_) throw platform::NullPointerException("in");
}

int32_t DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::read(uint8_t* buf, int32_t off,
                                                                               int32_t len) {
    // A read of 0 bytes is neither data nor the end, so it changes no figure.
    const int32_t n = in_->read(buf, off, len);
    if (n < 0) {
        stats_->setLastByteTime(nowMillis());
    } else if (n > 0) {
        stats_->setFirstByteTime(nowMillis());
        stats_->incrementConsumedByteCount(n);
    }
    return n;
}

int32_t DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::read() {
    const int32_t b = in_->read();
    // A byte of value 0 is data and is counted; only a negative result means the end.
    if (b < 0) {
        stats_->setLastByteTime(nowMillis());
    } else {
        stats_->setFirstByteTime(nowMillis());
        stats_->incrementConsumedByteCount(1);
    }
    return b;
}

int32_t DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::available() { return in_->available(); }

std::optional<io::FileRegionSource::Region>
DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::takeFileRegion() {
    auto* source = dynamic_cast<io::FileRegionSource*>(in_.get());
    // A wrapped stream that cannot offer file regions gives none, and the caller goes on with
    // plain reads.
    if (!source) return std::nullopt;
    auto region = source->takeFileRegion();
    if (region && region->length() > 0) {
        stats_->setFirstByteTime(nowMillis());
        stats_->incrementConsumedByteCount(region->length());
    }
    return region;
}

void DownloadStatsTrackingHttpURLConnection::StatsTrackingInputStream::close() {
    std::lock_guard<std::mutex> lock(closeLock_);
    if (closed_) return;
    in_->close();
    // Set here too, so that a download closed before its end also gets a last time.
    stats_->setLastByteTime(nowMillis());
    std::string strategy;
    // Kept apart from the text: a header with no word characters is posted as an empty strategy, a
    // missing header as none.
    bool hasStrategy = false;
    if (auto header = target_->getHeaderField("X-Tandrix-Strategy")) {
        strategy = wordCharacters(*header);
        hasStrategy = true;
    }
    const std::string url = target_->getURL().toString();
    const int64_t bytes = stats_->getConsumedByteCount();
    const int64_t first = stats_->getFirstByteTime(), last = stats_->getLastByteTime();
    // Bytes per millisecond times 8 are kilobits per second: 1000000 bytes in 2000 ms give 500, so
    // 4000. The test on last also keeps the divisor above zero.
    if (history_ && bytes > 0 && first >= 0 && last > first)
        history_->recordRate(static_cast<double>(bytes) / static_cast<double>(last - first) * 8.0, url);
    TandrixDownloadStatsPoster::getInstance().post(url, hasStrategy ? std::optional<std::string>(strategy) : std::nullopt,
                                                  stats_);
    // Set last, so that an exception from any step above leaves the stream open to another close.
    closed_ = true;
}

}  // namespace tandrix
