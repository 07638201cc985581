#pragma once
// The live entry of a download in progress: what the live download store
// holds for it until it is flushed to disk. It keeps no download state of its
// own; every operation is its delegate's, some under the entry's monitor
// (getAvailableBytes, getDownloader, getFileSize, hasOpenStreams,
// initializeAvailableBytes). close, openStream, schedule, waitForHeaders,
// download, getVerifier and getDownloaderLock take no monitor of the entry:
// a request blocked on headers never holds it, and a request that holds the
// downloader lock while it schedules and opens its reader never waits for
// it behind a close that waits for that lock.
//
// Lock order: the entry, then the delegate's own monitors.

#include "platform/Monitor.h"
#include "store/LiveFileEntry.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvra::verifier {
class ContentVerifier;
}

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class DownloadDelegate;

class KelvraFileEntry : public store::LiveFileEntry {
public:
    // fileSize is the delegate's at registration; it is not kept.
    // platform::NullPointerException without a delegate.
    KelvraFileEntry(std::shared_ptr<DownloadDelegate> downloader, int64_t fileSize);

    // Ends the download and its client unless they have ended; a second
    // close does nothing. I/O failures pass on.
    void close();
    void download();
    // A copy of the bytes present so far.
    util::RangeSet getAvailableBytes() override;
    std::shared_ptr<DownloadDelegate> getDownloader();
    platform::Monitor& getDownloaderLock();
    // -1 while unknown.
    int64_t getFileSize() override;
    std::shared_ptr<kelvra::verifier::ContentVerifier> getVerifier();
    bool hasOpenStreams();
    void initializeAvailableBytes(const util::RangeSet& ranges);
    // A reader whose reads wait for their bytes; its opening and closing
    // reach the delegate's access listeners.
    std::shared_ptr<platform::InputStream> openStream() override;
    void schedule(const util::RangeSet& ranges);
    std::shared_ptr<net::HttpHeaders> waitForHeaders();
    std::string toString() const override;

private:
    mutable platform::Monitor monitor_;
    const std::shared_ptr<DownloadDelegate> downloader_;
};

}  // namespace durovoveziz
