#pragma once
// A range source for one URL of one download. It creates its range requests
// (RangeDownloader), listens to their connect and body events on the
// download's dispatch, and keeps from them what the engine and the
// schedulers rank and cut by: the transfer rate, the last connect time, the
// ranges the server says it holds (X-Available-Ranges), fail and stall
// counts, and a retry delay (Retry-After, or kelvra.retryInterval).
//
// API (besides RangeSource; dispatch thread unless marked):
//   create(url, context[, hooks])   a new source, AVAILABLE; owned by a
//                                   shared_ptr (it listens to its requests
//                                   and is the source of its state events)
//   getRate()                       bytes/ms, read from the rate calculator
//                                   at most once a second (any thread); a
//                                   0 read before the first byte came is
//                                   not kept
//   getAvailableRanges()            initially [0, +inf); replaced as a whole
//                                   by a readable X-Available-Ranges value
//   shouldRefresh()                 bounded available ranges after a 416 or
//                                   a Retry-After; else more than
//                                   kelvra.scheduleRefreshInterval since the
//                                   last scheduling (any thread)
//   ConnectListener / SnarfListener operations for its own requests; a
//                                   connect canceled (only ever by the
//                                   engine) ends the request as a cancel
//                                   does, not as a failure
//   rangeDownloadDone(rd, failed, fatal, delay)
//   getKeepAliveTime()              KEEP_ALIVE_TIME: 5000 ms when
//                                   "http.keepAlive" is unset or "true" (any
//                                   case), else INT64_MAX; fixed at first use
//   toString()                      "HttpRangeSource[super=<RangeSource
//                                   text>,failCount=n,stallCount=n,avail=<set>]"
//
// Give-up rule (without kelvra.failSafe): a fatal body failure, or
// failCount + stallCount / kelvra.maxStallsPerRetry > kelvra.maxRetries. A
// kelvra.maxStallsPerRetry of 0 or less makes stalls never count.
//
// Nested steps: RetryTask (timer thread: posts a RetryStep while the
// dispatch runs, else nothing), RetryStep (dispatch: RETRYING -> AVAILABLE,
// or DOWNLOADING while unstalled requests remain), CloseStep (dispatch:
// startClosing, hands the requests to close()).
//
// Hooks replace the clock (ms since the epoch), the timer used for retries
// and the making of range requests; empty members mean the real ones. Tests
// use them to run retry delays in no time.

#include "kelvra/RangeSourceImpl.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/SnarfListener.h"
#include "net/HttpHeadersImpl.h"
#include "util/RateCalculator.h"
#include "util/TimerTask.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace util {
class NameableTimer;
}

namespace kelvra {

class KelvraContext;

class HttpRangeSource : public RangeSourceImpl, public event::ConnectListener, public event::SnarfListener {
public:
    using Clock = std::function<int64_t()>;
    using TaskScheduler = std::function<void(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis)>;
    // (url, data file, range or none, copy of the request headers, dispatch,
    // context) -> a new, not started range request whose events name itself.
    using DownloaderFactory = std::function<std::shared_ptr<RangeDownloader>(
        const platform::URL& url, std::shared_ptr<io::Raf> raf, const std::optional<util::Range>& r,
        std::shared_ptr<const net::HttpHeaders> request, std::shared_ptr<KelvraDispatch> dispatch,
        std::shared_ptr<KelvraContext> context)>;

    struct Hooks {
        Clock clock;
        TaskScheduler scheduleTask;
        DownloaderFactory newDownloader;
    };

    static constexpr float CONNECT_TIME_WEIGHT = 1.0f;
    static constexpr int64_t RATE_CACHE_MILLIS = 1000;
    static constexpr const char* AVAILABLE_RANGES_HEADER = "X-Available-Ranges";

    class RetryTask;
    class RetryStep;
    class CloseStep;

    static std::shared_ptr<HttpRangeSource> create(platform::URL url, std::shared_ptr<KelvraContext> context,
                                                   Hooks hooks = {});
    // Use create; public only for std::make_shared.
    HttpRangeSource(platform::URL url, std::shared_ptr<KelvraContext> context, Hooks hooks);
    ~HttpRangeSource() override;

    static int64_t getKeepAliveTime();

    const platform::URL& getUrl() const override { return url_; }
    double getRate() const override;
    int64_t getLastConnectTime() const override { return lastConnectTime_; }
    int64_t getLastScheduleTime() const override { return lastScheduleTime_; }
    void setLastScheduleTime() override;
    int32_t getFailCount() const override { return failCount_; }
    int32_t getStallCount() const override { return stallCount_; }
    std::shared_ptr<const util::RangeSet> getAvailableRanges() const override { return availRanges_; }
    bool shouldRefresh() override;
    std::shared_ptr<RangeDownloader> createRangeDownloader(const std::optional<util::Range>& r,
                                                           std::shared_ptr<io::Raf> raf) override;
    int32_t compareTo(const RangeSource& other) const override;
    void startClosing() override;
    void close() override;

    void connected(const event::ConnectEvent& e) override;
    void connectFailed(const event::ConnectEvent& e) override;
    void connectCanceled(const event::ConnectEvent& e) override;
    void connectStalled(const event::ConnectEvent& e) override;
    void bytesSnarfed(const event::SnarfEvent& e) override;
    void snarfCompleted(const event::SnarfEvent& e) override;
    void snarfFailed(const event::SnarfEvent& e) override;
    void snarfCanceled(const event::SnarfEvent& e) override;
    void snarfStalled(const event::SnarfEvent& e) override;

    // The end of one of its requests: counts a failure, gives the source up
    // or schedules a retry after delay ms (delay > 0), or makes it available.
    void rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd, bool failed, bool fatal, int64_t delay);

    const std::shared_ptr<KelvraContext>& getContext() const { return context_; }
    // Live, connected and stalled requests (diagnostics and tests).
    std::size_t getDownloaderCount() const { return downloaders_.size(); }
    std::size_t getConnectedCount() const { return connected_.size(); }
    std::size_t getStalledCount() const { return stalled_.size(); }
    bool needsImmediateRefresh() const { return needImmediateRefresh_; }

    std::string toString() const override;

private:
    using Key = const void*;

    std::shared_ptr<HttpRangeSource> self();
    int64_t now() const;
    // The request that fired the event; fails the membership assertion
    // "Downloaders !contains :" + the request when it is not one of ours.
    std::shared_ptr<RangeDownloader> member(const event::EventSource* source) const;
    void stall(const event::EventSource* source);
    void failure(const event::EventSource* source, bool fatal, const std::shared_ptr<const net::EndToEndHeaders>& headers);
    // failCount + stallCount / maxStallsPerRetry > maxRetries.
    bool exceedsRetries();
    void retry();
    std::vector<std::shared_ptr<RangeDownloader>> closeStep();
    void parseAvailableRanges(const std::string& value);

    const platform::URL url_;
    const std::shared_ptr<KelvraContext> context_;
    Clock clock_;
    TaskScheduler scheduleTask_;
    DownloaderFactory newDownloader_;

    // Keyed by the request's identity as an event source.
    std::map<Key, std::shared_ptr<RangeDownloader>> downloaders_;
    std::set<Key> connected_;
    std::set<Key> stalled_;

    mutable util::RateCalculator rc_;
    mutable double rateCache_ = 0.0;
    mutable int64_t rateCacheExpires_ = -1;
    bool receivedBytes_ = false;
    int64_t lastConnectTime_ = -1;
    int64_t lastScheduleTime_ = -1;
    int64_t lastDoneTime_ = -1;
    int32_t failCount_ = 0;
    int32_t stallCount_ = 0;
    std::shared_ptr<const util::RangeSet> availRanges_;
    bool needImmediateRefresh_ = false;
};

// Runs on the context's timer after a retry delay; only posts a RetryStep,
// and nothing once the dispatch no longer runs.
class HttpRangeSource::RetryTask : public util::TimerTask {
public:
    explicit RetryTask(std::weak_ptr<HttpRangeSource> source) : source_(std::move(source)) {}
    void run() override;

private:
    std::weak_ptr<HttpRangeSource> source_;
};

// On the dispatch thread: ends a retry wait if the source still waits.
class HttpRangeSource::RetryStep {
public:
    explicit RetryStep(std::weak_ptr<HttpRangeSource> source) : source_(std::move(source)) {}
    void operator()() const;

private:
    std::weak_ptr<HttpRangeSource> source_;
};

// On the dispatch thread: gives the source up and collects its requests for
// close() to wait on.
class HttpRangeSource::CloseStep {
public:
    // The requests come back through a vector the step shares with close():
    // a close() whose wait is interrupted leaves while the step may still be
    // queued, and the step must not write into a frame that is gone.
    using Requests = std::vector<std::shared_ptr<RangeDownloader>>;
    CloseStep(std::shared_ptr<HttpRangeSource> source, std::shared_ptr<Requests> out)
        : source_(std::move(source)), out_(std::move(out)) {}
    void operator()() const;

private:
    std::shared_ptr<HttpRangeSource> source_;
    std::shared_ptr<Requests> out_;
};

}  // namespace kelvra
