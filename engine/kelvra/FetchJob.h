#pragma once
// The fetch-pool task of one range request: runs its downloader's request on
// the worker and, whatever happens, tells the downloader it has ended.

#include "kelvra/RangeDownloader.h"
#include "kelvra/URLSnarferRunnable.h"

#include <memory>

namespace kelvra {

class RangeDownloader::FetchJob : public URLSnarferThreadPool::URLSnarferRunnable {
public:
    explicit FetchJob(std::shared_ptr<RangeDownloader> downloader);

    void run() override;

    const std::shared_ptr<RangeDownloader>& getDownloader() const { return downloader_; }

private:
    std::shared_ptr<RangeDownloader> downloader_;
};

}  // namespace kelvra
