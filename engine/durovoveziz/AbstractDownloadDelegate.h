#pragma once
// What every download delegate of the cache shares: the shared cache file
// from the open-file manager, the bytes known good, the entry's response
// headers and the file size they give, the counted reader streams, and the
// delegate's state. Subclasses bind it to the thing that downloads.
//
// States: STARTED 1 (from construction), COMPLETE 2, FAILED 3, CANCELED 4,
// CLOSED 5; not ordered, a later change overwrites an earlier one, except
// that CLOSED is final (events of a download that come after its close
// leave it closed). Every change wakes every header waiter.
//
// Header waits: waitForHeaders (here, and the multi-source delegate's own)
// ends within the header time-out, DEFAULT_HEADER_TIMEOUT ms unless the
// context property HEADER_TIMEOUT_PROPERTY or setHeaderTimeout says
// otherwise (0 or less: no limit). A wait that runs out closes the delegate
// and fails with platform::IOException; a source that accepts a connection
// and never answers would otherwise keep a request thread waiting for as
// long as the download lives. No wait holds the delegate's monitor, so
// close, getFileSize and getState never queue behind one.
//
// Equality and hash are those of the file name, the delegate's identity.
//
// Locks: the delegate's monitor (headers, size, state, time-out), then the
// available bytes' lock (both byte sets). Made only through a subclass's
// create, which owns it by a shared_ptr.

#include "durovoveziz/DownloadDelegate.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace io {
class InputStreamTracker;
}

namespace net {
class EndToEndHeaders;
}

namespace util {
class NameableTimer;
class TimerTask;
}  // namespace util

namespace durovoveziz {

class DurovoVezizContext;

class AbstractDownloadDelegate : public DownloadDelegate,
                                 public std::enable_shared_from_this<AbstractDownloadDelegate> {
public:
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t COMPLETE = 2;
    static constexpr int32_t FAILED = 3;
    static constexpr int32_t CANCELED = 4;
    static constexpr int32_t CLOSED = 5;

    static constexpr int64_t DEFAULT_HEADER_TIMEOUT = 60000;
    static constexpr const char* HEADER_TIMEOUT_PROPERTY = "durovoveziz.headerTimeout";

    // Runs the task once, delay ms from now. The default uses the context's
    // timer; tests hand in their own and run the task themselves.
    using TimeoutScheduler = std::function<void(const std::shared_ptr<util::TimerTask>& task, int64_t delay)>;

    // The total size of the resource by a response's headers: 200 the
    // Content-Length, 206 and 416 the number after "/" in Content-Range,
    // -1 for anything else, for "*", a missing header or a number that does
    // not read.
    static int64_t fileSizeOf(const net::HttpHeaders& headers);

    ~AbstractDownloadDelegate() override;
    AbstractDownloadDelegate(const AbstractDownloadDelegate&) = delete;
    AbstractDownloadDelegate& operator=(const AbstractDownloadDelegate&) = delete;

    // Waits while no headers are set and the state is STARTED; the headers,
    // or none when the state changed first. platform::IOException
    // "Interupted while waiting for response." on an interruption (with it
    // as the cause); on the time-out as above.
    std::shared_ptr<net::HttpHeaders> waitForHeaders() override;
    void setRequest(const std::shared_ptr<const net::HttpHeaders>& request) override;
    // Each range, ascending.
    void schedule(const util::RangeSet& ranges) override;
    using DownloadDelegate::schedule;
    void addAccessListener(const std::shared_ptr<io::AccessListener>& listener) override;
    void removeAccessListener(const std::shared_ptr<io::AccessListener>& listener) override;
    std::shared_ptr<platform::InputStream> openStream() override;
    void initializeAvailableBytes(const util::RangeSet& ranges) override;
    void addAvailableBytes(const util::Range& range) override;
    util::RangeSet getAvailableBytes() override;
    util::RangeSet getNewBytes() override;
    bool hasOpenStreams() override;
    const platform::URL& getUrl() const override { return url_; }
    std::shared_ptr<io::CommitRaf> getRaf() override { return raf_; }
    int64_t getFileSize() override;

    // A copy of the entry's headers, none before they are known.
    std::shared_ptr<net::HttpHeaders> getHeaders();
    // Threads in a header wait right now (tests and diagnostics).
    int32_t getHeaderWaiterCount() const { return headerWaiters_.load(); }
    int32_t getState();
    bool isStarted() { return getState() == STARTED; }
    bool isComplete() { return getState() == COMPLETE; }
    bool isFailed() { return getState() == FAILED; }
    bool isCanceled() { return getState() == CANCELED; }
    bool isClosed() { return getState() == CLOSED; }
    const std::string& getFileName() const { return fileName_; }
    // The context, none once it is gone: the context owns the file store
    // that holds the live entries, so a delegate keeps it weakly.
    std::shared_ptr<DurovoVezizContext> getContext() const { return context_.lock(); }

    void setHeaderTimeout(int64_t millis);
    int64_t getHeaderTimeout();
    void setTimeoutScheduler(TimeoutScheduler scheduler);

    bool operator==(const AbstractDownloadDelegate& other) const { return fileName_ == other.fileName_; }

protected:
    // The bytes the file held before this download, as initialised.
    util::RangeSet getInitialAvailableBytes() const;

    // One armed header time-out: fire() runs its action once unless disarm()
    // came first; disarm() waits for an action that is running, so it must
    // be called without the locks the action takes.
    class HeaderDeadline {
    public:
        explicit HeaderDeadline(std::function<void()> onTimeout) : onTimeout_(std::move(onTimeout)) {}
        void fire();
        // Whether the action ran.
        bool disarm();
        void setTask(std::shared_ptr<util::TimerTask> task);

    private:
        std::mutex lock_;
        bool armed_ = true;
        bool fired_ = false;
        std::function<void()> onTimeout_;
        std::shared_ptr<util::TimerTask> task_;
    };

    // A delegate's making: the shared cache file of the name (made, with
    // nothing committed and its length unknown, when the manager has none), the stream tracker on the next client dispatch of the pool.
    // platform::NullPointerException without a context or an open-file
    // manager.
    AbstractDownloadDelegate(const platform::URL& url, std::string fileName,
                             std::shared_ptr<DurovoVezizContext> context);

    // Stores the first headers and their file size and wakes every waiter;
    // later calls change nothing.
    void setHeaders(const net::EndToEndHeaders& headers);
    // The stored headers themselves (never changed once stored).
    std::shared_ptr<const net::EndToEndHeaders> getStoredHeaders();
    void setState(int32_t state);
    void doClose();
    void setFileSize(int64_t size);

    // The reader stream that openStream wraps.
    virtual std::shared_ptr<platform::InputStream> getInputStream() = 0;

    // Arms a header time-out that runs onTimeout on the timer's thread; none
    // when there is no limit.
    std::shared_ptr<HeaderDeadline> armHeaderTimeout(std::function<void()> onTimeout);
    std::string headerTimeoutMessage();

    platform::Monitor& monitor() const { return monitor_; }
    // Counts a header wait for as long as it lives.
    class WaiterCount {
    public:
        explicit WaiterCount(AbstractDownloadDelegate& d) : d_(d) { ++d_.headerWaiters_; }
        ~WaiterCount() { --d_.headerWaiters_; }
        WaiterCount(const WaiterCount&) = delete;
        WaiterCount& operator=(const WaiterCount&) = delete;

    private:
        AbstractDownloadDelegate& d_;
    };
    const std::shared_ptr<io::InputStreamTracker>& getTracker() const { return tracker_; }

private:
    mutable platform::Monitor monitor_;  // headers, size, state, time-out, scheduler
    std::shared_ptr<const net::EndToEndHeaders> headers_;
    int64_t fileSize_ = 0;
    int32_t state_ = STARTED;
    int64_t headerTimeout_ = DEFAULT_HEADER_TIMEOUT;
    TimeoutScheduler scheduler_;
    std::shared_ptr<const net::HttpHeaders> request_;
    std::atomic<int32_t> headerWaiters_{0};

    mutable std::mutex bytesLock_;  // both byte sets
    util::RangeSet availableBytes_;
    util::RangeSet initialAvailableBytes_;

    const platform::URL url_;
    const std::string fileName_;
    const std::weak_ptr<DurovoVezizContext> context_;
    // The context's timer, which runs the default header time-outs.
    std::shared_ptr<util::NameableTimer> timer_;
    std::shared_ptr<io::CommitRaf> raf_;
    std::shared_ptr<io::InputStreamTracker> tracker_;
};

}  // namespace durovoveziz

template <>
struct std::hash<durovoveziz::AbstractDownloadDelegate> {
    size_t operator()(const durovoveziz::AbstractDownloadDelegate& d) const noexcept {
        return std::hash<std::string>()(d.getFileName());
    }
};
