#pragma once
// One HTTP request of one source for one byte range of a download, or, with
// no range, a refresh request that only fetches the response headers (HEAD).
//
// API:
//   RangeDownloader(url, raf, r, request, dispatch, eventSource[, context])
//       request: headers to send (none: the context's default headers);
//       dispatch, eventSource, context may be null: the downloader then makes
//       its own dispatch / context (closed by close()) and names itself as
//       the source of its events. Must be owned by a std::shared_ptr
//       (std::make_shared). A given eventSource must be a ConnectSource, a
//       SnarfSource and a DownloadSource (platform::IllegalArgumentException).
//   setHeaderVerifier(v)  the request waits for it before it checks headers
//   go()                  runs the request once on the process-wide fetch pool
//                         (platform::IllegalStateException when already
//                         started or closed)
//   cancel()              stops the request from any thread and returns at
//                         once; also before the job has started or while it
//                         connects: the job then ends without writing
//   truncate(newMax, limit)
//                         from any thread: the request ends at newMax, or
//                         later where its body reader has already asked for
//                         more, but never after limit; returns the new last
//                         byte, or none when nothing was cut (ended, canceled,
//                         open-ended, not shorter, or only possible after
//                         limit). An open-ended request whose answer has
//                         told its length (a whole-file 200 with its
//                         Content-Length, a 206 with its Content-Range) is
//                         cut like a bounded one. A cut before the body
//                         began applies once it begins. The body then ends with snarfCompleted at
//                         the new end; the rest of the response is not read.
//   close()               cancel(), then waits until the job has ended (or
//                         at once when go() was never called); then closes an
//                         own dispatch and an own context's timer. Not on the
//                         fetch worker itself (platform::IllegalStateException).
//   doIt(r)               the request itself, on the calling thread; returns
//                         the range written into the data file, or none
//
// Events, all queued on the dispatch: connected / connectStalled /
// connectFailed / connectCanceled from the connector, then either
// snarfFailed, snarfCanceled, the 416 pair snarfStalled + snarfCanceled, or
// the body reader's bytesSnarfed ... and its terminal event. Each request
// ends with exactly one terminal event: connectFailed, connectCanceled,
// snarfFailed, snarfCanceled or snarfCompleted. A request canceled before it
// connected ends with snarfCanceled without headers (or connectCanceled when
// the cancel broke the connect).
//
// A response body is written only where it belongs: a 206 whose
// Content-Range starts later than asked, inside the asked range, is written
// at its own position; one that starts elsewhere, has no readable
// Content-Range, or a 200 to a request that does not start at byte 0, is
// refused with a fatal snarfFailed "Received unsolicited content range".

#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/SnarfSource.h"
#include "net/HttpHeaders.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace io {
class Raf;
}

namespace net {
class EndToEndHeaders;
}

namespace platform {
class Thread;
}

namespace kelvra {

namespace verifier {
class HeaderVerifier;
}

class KelvraContext;
class KelvraDispatch;
class RangeSnarfer;

class RangeDownloader : public event::ConnectSource,
                        public event::SnarfSource,
                        public event::DownloadSource,
                        public std::enable_shared_from_this<RangeDownloader> {
public:
    class FetchJob;  // defined in RangeDownloader.cpp, its one user

    // Milliseconds; the steady clock by default. Times connect durations,
    // fills, batching and stalls.
    using Clock = std::function<int64_t()>;

    RangeDownloader(platform::URL url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> r,
                    std::shared_ptr<const net::HttpHeaders> request, std::shared_ptr<KelvraDispatch> dispatch,
                    std::shared_ptr<event::EventSource> eventSource, std::shared_ptr<KelvraContext> context);
    RangeDownloader(platform::URL url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> r,
                    std::shared_ptr<const net::HttpHeaders> request, std::shared_ptr<KelvraDispatch> dispatch,
                    std::shared_ptr<event::EventSource> eventSource);
    ~RangeDownloader() override;
    RangeDownloader(const RangeDownloader&) = delete;
    RangeDownloader& operator=(const RangeDownloader&) = delete;

    void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> verifier);
    void go();
    std::optional<util::Range> doIt(const std::optional<util::Range>& range);
    void cancel();
    std::optional<int64_t> truncate(int64_t newMax, int64_t limit);
    void close();

    // Before go(); for tests.
    void setClock(Clock clock);
    // Before go(): asked on the worker as the request connects; false lets
    // its connected wait for the dispatch thread like progress (see
    // ConnectArcher). None (the default): at once.
    void setConnectedAtOnce(std::function<bool()> atOnce);
    // What that would answer now; for tests.
    bool isConnectedAtOnce() const;

    const platform::URL& getUrl() const { return url_; }
    const std::shared_ptr<io::Raf>& getRaf() const { return raf_; }
    const std::optional<util::Range>& getRange() const { return r_; }
    // Wall-clock ms at which the fetch job began; -1 before.
    int64_t getStartTime() const;
    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }
    const std::shared_ptr<KelvraContext>& getContext() const { return context_; }
    // The given event source, or this downloader.
    std::shared_ptr<event::EventSource> getEventSource();
    std::shared_ptr<verifier::HeaderVerifier> getHeaderVerifier() const;
    bool isCanceled() const;
    // The last byte of a request cut short, none while it is not.
    std::optional<int64_t> getCutEnd() const;

    // "RangeDownloader[url=...,raf=...,r=...,request=...]"
    std::string toString() const override;

private:
    friend class FetchJob;

    // The fetch job's body, on the worker.
    void runJob();
    // Resolves the event source (itself when none was given).
    std::shared_ptr<event::ConnectSource> connectSource();
    std::shared_ptr<event::SnarfSource> snarfSource();
    void markEnded();
    bool hasEnded() const;
    // Each records that the request has reported its end.
    void fireSnarfCanceled(std::shared_ptr<const net::EndToEndHeaders> headers);
    void fireSnarfFailed(std::shared_ptr<const net::EndToEndHeaders> headers, std::exception_ptr error, bool fatal);

    const platform::URL url_;
    const std::shared_ptr<io::Raf> raf_;
    const std::optional<util::Range> r_;
    const std::shared_ptr<const net::HttpHeaders> request_;
    std::shared_ptr<KelvraDispatch> dispatch_;
    std::shared_ptr<KelvraContext> context_;
    bool internalDispatch_ = false;
    bool internalContext_ = false;
    // Null when the downloader is its own source.
    std::shared_ptr<event::ConnectSource> givenConnectSource_;
    std::shared_ptr<event::SnarfSource> givenSnarfSource_;
    Clock clock_;
    std::function<bool()> connectedAtOnce_;  // guarded by monitor_

    // The downloader's lock: guards everything below.
    mutable platform::Monitor monitor_;
    std::shared_ptr<verifier::HeaderVerifier> verifier_;
    std::shared_ptr<platform::Thread> t_;
    std::shared_ptr<RangeSnarfer> snarfer_;
    int64_t startTime_ = -1;
    std::optional<int64_t> cutEnd_;
    // Where the answer's body goes, once its reader is made.
    std::optional<util::Range> placed_;
    bool canceled_ = false;
    bool started_ = false;   // go() handed the job to the pool
    bool jobEnded_ = false;  // the job has run to its end, or will never run
    bool closed_ = false;
    bool ended_ = false;     // the running job has queued its end event
};

}  // namespace kelvra
