#include "kelvra/HttpRangeSource.h"

#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "util/NameableTimer.h"
#include "util/Util.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.HttpRangeSource");
    return log;
}

int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool equalsIgnoreCase(const std::string& a, const char* b) {
    const std::string bs(b);
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The connect time weighted in single precision and cut toward zero to 32
// bits; held at the 32-bit limits, where a plain conversion would be undefined.
int32_t weightedConnectTime(int64_t connectTime) {
    const float product = static_cast<float>(connectTime) * HttpRangeSource::CONNECT_TIME_WEIGHT;
    if (std::isnan(product)) return 0;
    if (product >= 2147483648.0f) return INT32_MAX;
    if (product <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(product);
}

}  // namespace

std::shared_ptr<HttpRangeSource> HttpRangeSource::create(platform::URL url, std::shared_ptr<KelvraContext> context,
                                                         Hooks hooks) {
    return std::make_shared<HttpRangeSource>(std::move(url), std::move(context), std::move(hooks));
}

HttpRangeSource::HttpRangeSource(platform::URL url, std::shared_ptr<KelvraContext> context, Hooks hooks)
    : url_(std::move(url)), context_(std::move(context)),
      clock_(hooks.clock ? std::move(hooks.clock) : Clock(systemMillis)),
      scheduleTask_(std::move(hooks.scheduleTask)), newDownloader_(std::move(hooks.newDownloader)),
      rc_(300, 33, 1.0f, clock_), availRanges_(std::make_shared<const util::RangeSet>(util::Range(int64_t{0}, true))) {
    if (!context_) throw platform::NullPointerException("context");
    if (!scheduleTask_) {
        // The context outlives its sources' tasks: it owns the timer.
        KelvraContext* ctx = context_.get();
        scheduleTask_ = [ctx](const std::shared_ptr<util::TimerTask>& task, int64_t delay) {
            ctx->getTimer()->schedule(task, delay);
        };
    }
    if (!newDownloader_) {
        newDownloader_ = [](const platform::URL& u, std::shared_ptr<io::Raf> raf, const std::optional<util::Range>& r,
                            std::shared_ptr<const net::HttpHeaders> request, std::shared_ptr<KelvraDispatch> dispatch,
                            std::shared_ptr<KelvraContext> ctx) {
            return std::make_shared<RangeDownloader>(u, std::move(raf), r, std::move(request), std::move(dispatch),
                                                     nullptr, std::move(ctx));
        };
    }
    // Idle time before the first connection must not lower the rate.
    rc_.pause();
}

HttpRangeSource::~HttpRangeSource() {
    // Registrations for a source are keyed by its address; a later object at
    // the same address must not inherit them.
    if (const std::shared_ptr<KelvraDispatch>& dispatch = getDispatch()) dispatch->removeAllListeners(*this);
}

int64_t HttpRangeSource::getKeepAliveTime() {
    static const int64_t keepAlive = [] {
        const std::optional<std::string> setting = platform::SystemProperties::getProperty("http.keepAlive");
        return !setting || equalsIgnoreCase(*setting, "true") ? int64_t{5000} : INT64_MAX;
    }();
    return keepAlive;
}

std::shared_ptr<HttpRangeSource> HttpRangeSource::self() {
    return std::static_pointer_cast<HttpRangeSource>(shared_from_this());
}

int64_t HttpRangeSource::now() const { return clock_(); }

double HttpRangeSource::getRate() const {
    const int64_t t = now();
    if (rateCacheExpires_ == -1 || t >= rateCacheExpires_) {
        rateCache_ = rc_.getRate(t);
        // A 0 read before the first byte says nothing about the source: kept
        // for a second, it would size every piece of that second as the
        // smallest one. It is read again until bytes have come.
        rateCacheExpires_ = rateCache_ == 0 && !receivedBytes_ ? -1 : t + RATE_CACHE_MILLIS;
    }
    return rateCache_;
}

void HttpRangeSource::setLastScheduleTime() {
    lastScheduleTime_ = now();
    needImmediateRefresh_ = false;
}

bool HttpRangeSource::shouldRefresh() {
    const util::RangeSet& avail = *availRanges_;
    if (!avail.isMinNegInf() && !avail.isMaxPosInf() && avail.size() != -1 && needImmediateRefresh_) return true;
    if (lastScheduleTime_ == -1) return false;
    return now() - lastScheduleTime_ > context_->getScheduleRefreshInterval();
}

std::shared_ptr<RangeDownloader> HttpRangeSource::createRangeDownloader(const std::optional<util::Range>& r,
                                                                        std::shared_ptr<io::Raf> raf) {
    checkDispatchThread();
    if (!isAvailable()) throw platform::IllegalStateException("RangeSource not available.");
    std::shared_ptr<const net::HttpHeadersImpl> request = context_->getRequestHeadersSnapshot();
    std::shared_ptr<RangeDownloader> rd = newDownloader_(url_, std::move(raf), r, std::move(request), getDispatch(),
                                                         context_);
    if (!rd) throw platform::NullPointerException("range downloader");
    const std::shared_ptr<HttpRangeSource> me = self();
    getDispatch()->addSnarfListener(*rd, me);
    getDispatch()->addConnectListener(*rd, me);
    downloaders_[rd->identity()] = rd;
    if (peekState() != DOWNLOADING) setState(DOWNLOADING);
    return rd;
}

int32_t HttpRangeSource::compareTo(const RangeSource& o) const {
    checkDispatchThread();
    if (&o == this) return 0;
    const double r1 = getRate();
    const double r2 = o.getRate();
    const int64_t c1 = getLastConnectTime();
    const int64_t c2 = o.getLastConnectTime();
    // NaN when both rates are 0 (or either is NaN): every test below is
    // then false and the rates decide.
    const double q = std::fabs(r1 - r2) / std::max(r1, r2);
    if (q < 0.05 && c1 != -1 && c2 != -1) return c1 < c2 ? -1 : 1;
    return r1 >= r2 ? -1 : 1;
}

std::shared_ptr<RangeDownloader> HttpRangeSource::member(const event::EventSource* source) const {
    auto it = downloaders_.find(event::EventSource::identityOf(source));
    // The message is built only on failure: this runs for every event.
    if (it == downloaders_.end())
        util::Util::doAssert(false, "Downloaders !contains :" + (source ? source->toString() : std::string("null")));
    return it->second;
}

void HttpRangeSource::parseAvailableRanges(const std::string& value) {
    const size_t at = value.find("bytes ");
    // A value we cannot read leaves the ranges we knew: the server still
    // holds them as far as we can tell.
    if (at == std::string::npos) return;
    try {
        availRanges_ = std::make_shared<const util::RangeSet>(util::RangeSet::parse(value.substr(at + 6)));
    } catch (const platform::ParseException&) {
    } catch (const platform::IllegalArgumentException&) {
    }
}

void HttpRangeSource::connected(const event::ConnectEvent& e) {
    if (rc_.isPaused() && lastConnectTime_ != -1) rc_.resume();
    lastConnectTime_ = e.getConnectTime();
    const std::shared_ptr<RangeDownloader> rd = member(e.getSource().get());
    const Key key = rd->identity();
    connected_.insert(key);
    stalled_.erase(key);
    if (const auto& headers = e.getHeaders()) {
        if (std::optional<std::string> value = headers->getHeader(AVAILABLE_RANGES_HEADER))
            parseAvailableRanges(*value);
    }
}

void HttpRangeSource::bytesSnarfed(const event::SnarfEvent& e) {
    if (rc_.isPaused()) rc_.resume();
    const int64_t t = now();
    const std::optional<util::Range>& r = e.getRange();
    rc_.update(r ? static_cast<double>(r->size()) : 0.0, t);
    if (r && r->size() > 0) receivedBytes_ = true;
    const std::shared_ptr<RangeDownloader> rd = member(e.getSnarfSource().get());
    stalled_.erase(rd->identity());

    checkDispatchThread();
    if (peekState() != DOWNLOADING) return;
    if (downloaders_.size() - stalled_.size() != 1) return;
    if (lastDoneTime_ == -1 || t - lastDoneTime_ >= getKeepAliveTime()) return;
    const std::optional<util::Range>& contentRange = e.getContentRange();
    if (!r || !contentRange) return;
    // Bytes still to come on this response, and how long they take at our
    // rate; a new connection answering later than that may be opened now.
    const double remaining = static_cast<double>(contentRange->getMax()) - static_cast<double>(r->getMax());
    const double millis = remaining / getRate();
    if (millis < weightedConnectTime(lastConnectTime_)) setState(PIPELINE_AVAILABLE);
}

bool HttpRangeSource::exceedsRetries() {
    const int32_t perRetry = context_->getMaxStallsPerRetry();
    // A non-positive setting makes stalls never count towards giving up.
    const int64_t stallRetries = perRetry > 0 ? stallCount_ / perRetry : 0;
    return static_cast<int64_t>(failCount_) + stallRetries > context_->getMaxRetries();
}

void HttpRangeSource::stall(const event::EventSource* source) {
    if (stallCount_ < INT32_MAX) ++stallCount_;
    const std::shared_ptr<RangeDownloader> rd = member(source);
    const Key key = rd->identity();
    if (stalled_.count(key)) {
        const platform::IllegalStateException trace("Stall detected twice in a row, perhaps a bug?");
        LOG4CXX_WARN(logger(), trace.what() << " " << rd->toString());
    }
    stalled_.insert(key);
    checkDispatchThread();
    if (!context_->isFailSafe() && exceedsRetries() && peekState() != DONE) setState(DONE);
    if (peekState() == DOWNLOADING) setState(STALLED_AVAILABLE);
}

void HttpRangeSource::connectStalled(const event::ConnectEvent& e) { stall(e.getSource().get()); }

void HttpRangeSource::snarfStalled(const event::SnarfEvent& e) { stall(e.getSnarfSource().get()); }

void HttpRangeSource::failure(const event::EventSource* source, bool fatal,
                              const std::shared_ptr<const net::EndToEndHeaders>& headers) {
    const std::shared_ptr<RangeDownloader> rd = member(source);
    bool failed = true;
    int64_t delay = -1;
    if (fatal && !context_->isFailSafe()) {
        delay = 0;
    } else if (headers) {
        const int32_t code = headers->getResponseCode();
        if (code == 416) {
            // The server does not hold the bytes asked for: not its fault.
            failed = false;
            delay = 0;
        }
        const int64_t retryAfter = net::HttpHeadersParser(headers, clock_).getRetryAfter();
        if (retryAfter != -1) {
            delay = retryAfter;
            if (code == 503) failed = false;
        }
    }
    if (delay != -1) {
        needImmediateRefresh_ = true;
    } else {
        delay = context_->getRetryInterval();
    }
    rangeDownloadDone(rd, failed, fatal, delay);
}

void HttpRangeSource::connectFailed(const event::ConnectEvent& e) {
    failure(e.getSource().get(), false, e.getHeaders());
}

void HttpRangeSource::connectCanceled(const event::ConnectEvent& e) {
    // Only the engine's own cancel (a stopped download, a request ended for
    // a faster source) makes a connect canceled: nothing the source did. As
    // a failure it would leave the source retrying for the retry interval,
    // and count towards giving it up, for requests it was never let finish.
    rangeDownloadDone(member(e.getSource().get()), false, false, 0);
}

void HttpRangeSource::snarfFailed(const event::SnarfEvent& e) {
    failure(e.getSnarfSource().get(), e.isFatal(), e.getHeaders());
}

void HttpRangeSource::snarfCompleted(const event::SnarfEvent& e) {
    rangeDownloadDone(member(e.getSnarfSource().get()), false, false, 0);
}

void HttpRangeSource::snarfCanceled(const event::SnarfEvent& e) {
    rangeDownloadDone(member(e.getSnarfSource().get()), false, false, 0);
}

void HttpRangeSource::rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd, bool failed, bool fatal,
                                        int64_t delay) {
    if (!rd) throw platform::NullPointerException("range downloader");
    const Key key = rd->identity();
    if (downloaders_.count(key) == 0) util::Util::doAssert(false, "Downloaders !contains :" + rd->toString());
    downloaders_.erase(key);
    connected_.erase(key);
    stalled_.erase(key);
    const std::shared_ptr<HttpRangeSource> me = self();
    getDispatch()->removeConnectListener(*rd, me);
    getDispatch()->removeSnarfListener(*rd, me);

    lastDoneTime_ = now();
    if (connected_.empty() && !rc_.isPaused()) rc_.pause();

    if (failed) {
        if (failCount_ < INT32_MAX) ++failCount_;
        if (!context_->isFailSafe() && (fatal || exceedsRetries()) && peekState() != DONE) setState(DONE);
    }

    checkDispatchThread();
    if (peekState() == DONE) return;
    if (delay > 0) {
        if (peekState() != RETRYING) setState(RETRYING);
        scheduleTask_(std::make_shared<RetryTask>(me), delay);
    } else if (downloaders_.size() == stalled_.size() && peekState() != AVAILABLE) {
        setState(AVAILABLE);
    }
}

void HttpRangeSource::retry() {
    checkDispatchThread();
    if (peekState() != RETRYING) return;
    setState(downloaders_.size() == stalled_.size() ? AVAILABLE : DOWNLOADING);
}

void HttpRangeSource::startClosing() {
    if (peekState() != DONE) setState(DONE);
    std::vector<std::shared_ptr<RangeDownloader>> running;
    running.reserve(downloaders_.size());
    for (const auto& [key, rd] : downloaders_) running.push_back(rd);
    for (const auto& rd : running) rd->cancel();
}

std::vector<std::shared_ptr<RangeDownloader>> HttpRangeSource::closeStep() {
    startClosing();
    std::vector<std::shared_ptr<RangeDownloader>> running;
    running.reserve(downloaders_.size());
    for (const auto& [key, rd] : downloaders_) running.push_back(rd);
    return running;
}

void HttpRangeSource::close() {
    const std::shared_ptr<KelvraDispatch> dispatch = getDispatch();
    if (!dispatch) {
        // Without a dispatch no request was ever made.
        if (peekState() != DONE) setDoneWithoutDispatch();
        return;
    }
    util::Util::doAssert(!dispatch->isDispatchThread(), "close() not allowed on dispatch thread.");
    std::vector<std::shared_ptr<RangeDownloader>> running;
    if (dispatch->getState() == util::ReflectiveEventDispatch::DONE) {
        // The dispatch thread has ended, so nothing else touches the source
        // any more and no step can be posted: give it up here. Its requests'
        // final events will find no listener.
        running = std::vector<std::shared_ptr<RangeDownloader>>();
        for (const auto& [key, rd] : downloaders_) running.push_back(rd);
        for (const auto& rd : running) rd->cancel();
    } else {
        auto out = std::make_shared<CloseStep::Requests>();
        dispatch->invokeAndWait(CloseStep(self(), out));
        running = std::move(*out);
    }
    for (const auto& rd : running) rd->close();
}

std::string HttpRangeSource::toString() const {
    return "HttpRangeSource[super=" + RangeSourceImpl::toString() + ",failCount=" + std::to_string(failCount_) +
           ",stallCount=" + std::to_string(stallCount_) + ",avail=" + availRanges_->toString() + "]";
}

void HttpRangeSource::RetryTask::run() {
    const std::shared_ptr<HttpRangeSource> source = source_.lock();
    if (!source) return;
    const std::shared_ptr<KelvraDispatch> dispatch = source->getDispatch();
    // Only an open dispatch takes steps; a closed one means the download is over.
    if (!dispatch || dispatch->getState() >= util::ReflectiveEventDispatch::SHUTTING_DOWN) return;
    try {
        dispatch->invokeLater(RetryStep(source_));
    } catch (const platform::IllegalStateException&) {
        // Closed between the check and the post.
    }
}

void HttpRangeSource::RetryStep::operator()() const {
    if (const std::shared_ptr<HttpRangeSource> source = source_.lock()) source->retry();
}

void HttpRangeSource::CloseStep::operator()() const { *out_ = source_->closeStep(); }

}  // namespace kelvra
