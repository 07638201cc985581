#pragma once
// A download delegate without a multi-source client: every scheduled range
// is one plain ranged request of the authority URL (a range downloader of
// the context's client factory) that writes straight into the shared cache
// file. Bytes are committed, and become available, as soon as they are
// written; nothing is verified beyond the given header verifier, and the
// content verifier accepts everything.
//
// API (besides the base's):
//   createRangeDownloaderClient(url, fileName, headerVerifier, context)
//   download()        nothing: each schedule(range) starts a request
//   schedule(range)   a new request of the range, started at once
//   finish(goal)      fires downloadCompleted at once; nothing waits
//   cancel()          CANCELED, every request canceled; no event
//   close()           CLOSED (final), every request canceled; the shared
//                     file and the dispatches stay open
//   getLock()         the delegate's monitor
//
// States follow the requests' events: the first response's headers are the
// entry's (file size by the base's rule); a failed or canceled connect, or
// a failed body, makes it FAILED and fires downloadFailed (downloadCanceled)
// to the download listeners, except that a body ended by a 304 fires
// nothing; once the available bytes cover the file (or the one response is
// a 200 of unknown size, or the size is 0) it is COMPLETE, the end of the
// file is committed so that readers see the end of the data, and
// downloadCompleted is fired. Every change wakes every header waiter.
//
// Events go out on a client dispatch of the pool with the delegate as their
// source; the requests' events come on their internal dispatches.

#include "durovoveziz/AbstractDownloadDelegate.h"
#include "kelvra/event/DownloadSource.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kelvra {
class KelvraDispatch;
class RangeDownloader;
}  // namespace kelvra

namespace kelvra::event {
class ConnectEvent;
class SnarfEvent;
}  // namespace kelvra::event

namespace kelvra::verifier {
class NopVerifier;
}

namespace durovoveziz {

class RangeDownloaderClient : public AbstractDownloadDelegate, public kelvra::event::DownloadSource {
public:
    static std::shared_ptr<DownloadDelegate> createRangeDownloaderClient(
        const platform::URL& url, std::string fileName,
        std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier, std::shared_ptr<DurovoVezizContext> context);
    ~RangeDownloaderClient() override;

    void download() override {}
    void schedule(const util::Range& range) override;
    using AbstractDownloadDelegate::schedule;
    void finish(const std::optional<util::RangeSet>& goal) override;
    void cancel() override;
    void close() override;
    platform::Monitor& getLock() override { return monitor(); }
    std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() override { return headerVerifier_; }
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() override;
    void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) override;
    void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) override;

    // The requests started so far, in start order.
    std::vector<std::shared_ptr<kelvra::RangeDownloader>> getDownloaders();
    const std::shared_ptr<kelvra::KelvraDispatch>& getDispatch() const { return dispatch_; }

    std::string toString() const override;

protected:
    std::shared_ptr<platform::InputStream> getInputStream() override;

private:
    class RequestListener;

    RangeDownloaderClient(const platform::URL& url, std::string fileName,
                          std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier,
                          std::shared_ptr<DurovoVezizContext> context);

    void connected(const kelvra::event::ConnectEvent& e);
    void connectEnded(const kelvra::event::ConnectEvent& e, bool canceled);
    void snarfFailed(const kelvra::event::SnarfEvent& e);
    // False for a cancel that names another URL, which is only logged.
    bool snarfCanceled(const kelvra::event::SnarfEvent& e);
    void snarfCompleted(const kelvra::event::SnarfEvent& e, const kelvra::RangeDownloader& rd);
    void bytesSnarfed(const kelvra::event::SnarfEvent& e);
    void checkCompleted();
    void cancelDownloaders();
    std::shared_ptr<kelvra::event::DownloadSource> self();

    const std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier_;
    const std::shared_ptr<kelvra::verifier::NopVerifier> contentVerifier_;
    const std::shared_ptr<kelvra::KelvraDispatch> dispatch_;
    const std::string uri_;
    std::mutex downloadersLock_;  // guards downloaders_
    std::vector<std::shared_ptr<kelvra::RangeDownloader>> downloaders_;
};

}  // namespace durovoveziz
