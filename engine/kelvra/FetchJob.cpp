/*
 * Builds a pool task around a downloader and forwards the worker's run to it.
 */
#include "kelvra/FetchJob.h"

#include "platform/Exception.h"

#include <utility>

namespace kelvra {

namespace {

platform::URL urlOf(const std::shared_ptr<RangeDownloader>& downloader) {
    if (!downloader) throw platform::NullPointerException("downloader");
    return downloader->getUrl();
}

}  // namespace

// The base is initialized first, so urlOf checks and reads the pointer before the move empties it.
RangeDownloader::FetchJob::FetchJob(std::shared_ptr<RangeDownloader> downloader)
    : URLSnarferRunnable(urlOf(downloader)), downloader_(std::move(downloader)) {}

void RangeDownloader::FetchJob::run() { downloader_->runJob(); }

}  // namespace kelvra
