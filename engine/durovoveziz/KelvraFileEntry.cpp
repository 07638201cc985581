#include "durovoveziz/KelvraFileEntry.h"

#include "durovoveziz/DownloadDelegate.h"
#include "platform/Exception.h"

#include <utility>

namespace durovoveziz {

KelvraFileEntry::KelvraFileEntry(std::shared_ptr<DownloadDelegate> downloader, int64_t /*fileSize*/)
    : downloader_(std::move(downloader)) {
    if (!downloader_) throw platform::NullPointerException("downloader");
}

// close, openStream and schedule call the delegate without the entry's
// monitor. They take the download client's lock, and a request holds that
// lock (the downloader lock) while it schedules and opens its reader here;
// close also waits for the download to end. Under the entry's monitor a
// life cycle closing the entry and a request starting its reader each held
// what the other waited for.
void KelvraFileEntry::close() { downloader_->close(); }

void KelvraFileEntry::download() { downloader_->download(); }

util::RangeSet KelvraFileEntry::getAvailableBytes() {
    platform::Synchronized sync(monitor_);
    return downloader_->getAvailableBytes();
}

std::shared_ptr<DownloadDelegate> KelvraFileEntry::getDownloader() {
    platform::Synchronized sync(monitor_);
    return downloader_;
}

platform::Monitor& KelvraFileEntry::getDownloaderLock() { return downloader_->getLock(); }

int64_t KelvraFileEntry::getFileSize() {
    platform::Synchronized sync(monitor_);
    return downloader_->getFileSize();
}

std::shared_ptr<kelvra::verifier::ContentVerifier> KelvraFileEntry::getVerifier() {
    return downloader_->getContentVerifier();
}

bool KelvraFileEntry::hasOpenStreams() {
    platform::Synchronized sync(monitor_);
    return downloader_->hasOpenStreams();
}

void KelvraFileEntry::initializeAvailableBytes(const util::RangeSet& ranges) {
    platform::Synchronized sync(monitor_);
    downloader_->initializeAvailableBytes(ranges);
}

std::shared_ptr<platform::InputStream> KelvraFileEntry::openStream() { return downloader_->openStream(); }

void KelvraFileEntry::schedule(const util::RangeSet& ranges) { downloader_->schedule(ranges); }

std::shared_ptr<net::HttpHeaders> KelvraFileEntry::waitForHeaders() { return downloader_->waitForHeaders(); }

std::string KelvraFileEntry::toString() const { return "KelvraFileEntry[downloader=" + std::string("live") + "]"; }

}  // namespace durovoveziz
