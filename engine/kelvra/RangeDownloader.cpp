#include "kelvra/RangeDownloader.h"

#include "io/Raf.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeConnector.h"
#include "kelvra/RangeSnarfer.h"
#include "kelvra/URLSnarferRunnable.h"
#include "kelvra/URLSnarferThreadPool.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "util/NameableTimer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

namespace kelvra {

// The fetch-pool task of one range request: runs its downloader's request on
// the worker and, whatever happens, tells the downloader it has ended.
class RangeDownloader::FetchJob : public URLSnarferThreadPool::URLSnarferRunnable {
public:
    explicit FetchJob(std::shared_ptr<RangeDownloader> downloader);

    void run() override;

    const std::shared_ptr<RangeDownloader>& getDownloader() const { return downloader_; }

private:
    std::shared_ptr<RangeDownloader> downloader_;
};

namespace {

platform::URL urlOf(const std::shared_ptr<RangeDownloader>& downloader) {
    if (!downloader) throw platform::NullPointerException("downloader");
    return downloader->getUrl();
}

}  // namespace

RangeDownloader::FetchJob::FetchJob(std::shared_ptr<RangeDownloader> downloader)
    : URLSnarferRunnable(urlOf(downloader)), downloader_(std::move(downloader)) {}

void RangeDownloader::FetchJob::run() { downloader_->runJob(); }

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.RangeDownloader");
    return log;
}

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t wallMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string textOf(const std::optional<util::Range>& r) { return r ? r->toString() : "null"; }

constexpr const char* UNSOLICITED = "Received unsolicited content range";

// Where the body of a 200 or 206 answer to a request for `asked` belongs:
// the range to write it at, or none when it must be refused. A body is
// written from its own first byte on, never from one it does not start at.
std::optional<util::Range> bodyPlacement(int32_t code, const util::Range& asked,
                                         const std::shared_ptr<const net::EndToEndHeaders>& headers) {
    if (code == platform::HttpURLConnection::HTTP_OK) {
        // The whole file, from byte 0. An open request is read only as far
        // as the length says, so that it can be cut like any bounded one.
        if (asked.isMinNegInf() || asked.getMin() != 0) return std::nullopt;
        if (asked.isMaxPosInf()) {
            if (const auto whole = net::HttpHeadersParser(headers).getContentRange(); whole && !whole->isMaxPosInf())
                return *whole;
        }
        return asked;
    }
    const auto cr = net::HttpHeadersParser(headers).getContentRange();
    if (!cr) return std::nullopt;
    if (!asked.isMinNegInf() && cr->getMin() == asked.getMin()) {
        // An open request is read only as far as the answer says it goes:
        // a body whose framing runs on past that (a lying chunk size) must
        // not spill beyond the content range.
        return asked.isMaxPosInf() ? *cr : asked;
    }
    // Longer than asked and elsewhere (an open request has size -1, so any
    // other start of it lands here).
    if (cr->size() > asked.size()) return std::nullopt;
    if (cr->isMinNegInf() || cr->isMaxPosInf() || cr->getMin() < 0) return std::nullopt;
    // A suffix request is resolved by the server; any other request must
    // hold what came.
    const bool suffix = asked.isMinNegInf() || asked.getMin() < 0;
    if (suffix || asked.contains(cr->getMin(), cr->getMax())) return util::Range(cr->getMin(), cr->getMax());
    return std::nullopt;
}

std::string rangeField(const util::Range& r) {
    std::string value = "bytes=";
    net::HttpHeadersParser::toRawRangeField(r, value);
    return value;
}

// Whether the request for `asked` went out with a Range header: an open
// request from byte 0 is a plain GET.
bool sentRange(const util::Range& asked) {
    return !asked.isMinNegInf() && !(asked.getMin() == 0 && asked.isMaxPosInf());
}

bool isIdentity(std::string value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return true;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == "identity";
}

// What a source did wrong when it answered the request for `asked` with a
// 200 or 206, or none when the answer can be used. Such an answer would come
// again on every request, so it gives the source up. fileSize: the size
// vouched for, -1 while unknown.
std::optional<std::string> misanswer(int32_t code, const util::Range& asked, const net::EndToEndHeaders& headers,
                                     int64_t fileSize) {
    const bool ranged = sentRange(asked);
    if (const auto encoding = headers.getHeader("Content-Encoding");
        encoding && !isIdentity(*encoding) && (ranged || code == platform::HttpURLConnection::HTTP_PARTIAL)) {
        return "The source sent the range encoded (Content-Encoding: " + *encoding +
               ") although identity was asked for";
    }
    if (code != platform::HttpURLConnection::HTTP_OK) return std::nullopt;
    const std::optional<std::string> length = headers.getHeader("Content-Length");
    if (ranged && !length) {
        return "The source ignored the range and sent the whole file as 200 without a length (chunked or "
               "until it closed the connection) for " +
               rangeField(asked);
    }
    if (length && fileSize != -1) {
        std::shared_ptr<const net::HttpHeaders> view(&headers, [](const net::HttpHeaders*) {});
        const int64_t stated = net::HttpHeadersParser(view).getFileSize();
        if (stated != fileSize) {
            return "The source sent 200 with a Content-Length of " + *length + " for a file of " +
                   std::to_string(fileSize) + " bytes";
        }
    }
    if (ranged && asked.getMin() != 0)
        return "The source ignored the range and sent the whole file as 200 for " + rangeField(asked);
    return std::nullopt;
}

}  // namespace

RangeDownloader::RangeDownloader(platform::URL url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> r,
                                 std::shared_ptr<const net::HttpHeaders> request,
                                 std::shared_ptr<KelvraDispatch> dispatch,
                                 std::shared_ptr<event::EventSource> eventSource,
                                 std::shared_ptr<KelvraContext> context)
    : url_(std::move(url)),
      raf_(std::move(raf)),
      r_(std::move(r)),
      request_(std::move(request)),
      dispatch_(std::move(dispatch)),
      context_(std::move(context)),
      clock_(steadyMillis) {
    if (!raf_) throw platform::NullPointerException("raf");
    if (!dispatch_) {
        dispatch_ = std::make_shared<KelvraDispatch>();
        internalDispatch_ = true;
    }
    if (!context_) {
        context_ = std::make_shared<KelvraContext>();
        internalContext_ = true;
    }
    if (eventSource) {
        givenConnectSource_ = std::dynamic_pointer_cast<event::ConnectSource>(eventSource);
        givenSnarfSource_ = std::dynamic_pointer_cast<event::SnarfSource>(eventSource);
        if (!givenConnectSource_ || !givenSnarfSource_ || !std::dynamic_pointer_cast<event::DownloadSource>(eventSource))
            throw platform::IllegalArgumentException(
                "eventSource must be a ConnectSource, a SnarfSource and a DownloadSource: " + eventSource->toString());
    }
}

RangeDownloader::RangeDownloader(platform::URL url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> r,
                                 std::shared_ptr<const net::HttpHeaders> request,
                                 std::shared_ptr<KelvraDispatch> dispatch,
                                 std::shared_ptr<event::EventSource> eventSource)
    : RangeDownloader(std::move(url), std::move(raf), std::move(r), std::move(request), std::move(dispatch),
                      std::move(eventSource), nullptr) {}

RangeDownloader::~RangeDownloader() = default;

void RangeDownloader::setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> verifier) {
    platform::Synchronized sync(monitor_);
    verifier_ = std::move(verifier);
    monitor_.notifyAll();
}

std::shared_ptr<verifier::HeaderVerifier> RangeDownloader::getHeaderVerifier() const {
    platform::Synchronized sync(monitor_);
    return verifier_;
}

void RangeDownloader::setClock(Clock clock) {
    platform::Synchronized sync(monitor_);
    clock_ = clock ? std::move(clock) : Clock(steadyMillis);
}

void RangeDownloader::setConnectedAtOnce(std::function<bool()> atOnce) {
    platform::Synchronized sync(monitor_);
    connectedAtOnce_ = std::move(atOnce);
}

bool RangeDownloader::isConnectedAtOnce() const {
    std::function<bool()> atOnce;
    {
        platform::Synchronized sync(monitor_);
        atOnce = connectedAtOnce_;
    }
    return !atOnce || atOnce();
}

int64_t RangeDownloader::getStartTime() const {
    platform::Synchronized sync(monitor_);
    return startTime_;
}

bool RangeDownloader::isCanceled() const {
    platform::Synchronized sync(monitor_);
    return canceled_;
}

void RangeDownloader::go() {
    platform::Synchronized sync(monitor_);
    if (closed_) throw platform::IllegalStateException("RangeDownloader is closed");
    if (started_) throw platform::IllegalStateException("RangeDownloader already started");
    auto self = weak_from_this().lock();
    if (!self) throw platform::IllegalStateException("A RangeDownloader must be owned by a shared_ptr");
    started_ = true;
    try {
        URLSnarferThreadPool::getDefault()->run(std::make_shared<FetchJob>(std::move(self)));
    } catch (...) {
        // The job will never run: nobody may wait for it.
        jobEnded_ = true;
        monitor_.notifyAll();
        throw;
    }
}

void RangeDownloader::cancel() {
    platform::Synchronized sync(monitor_);
    // Kept, so that a job that has not started yet, or has not reached its
    // body yet, still sees the cancel.
    canceled_ = true;
    if (snarfer_) snarfer_->cancel();
    if (t_) t_->interrupt();
}

std::optional<int64_t> RangeDownloader::truncate(int64_t newMax, int64_t limit) {
    platform::Synchronized sync(monitor_);
    // An open request can be cut once its answer has said where it ends.
    const std::optional<util::Range>& r = placed_ ? placed_ : r_;
    // Once the body reader is done (ended_), its bytes are all in, though
    // the job may still be closing the connection: with the reader gone, a
    // cut taken here would hand those bytes to another source as well.
    if (ended_ || jobEnded_ || canceled_ || closed_ || !r || r->isMaxPosInf() || r->isMinNegInf())
        return std::nullopt;
    if (newMax >= (cutEnd_ ? *cutEnd_ : r->getMax()) || newMax > limit) return std::nullopt;
    if (snarfer_) {
        std::optional<int64_t> agreed = snarfer_->truncate(newMax, limit);
        if (agreed) cutEnd_ = agreed;
        return agreed;
    }
    // The body reader takes it over when it is made.
    cutEnd_ = newMax;
    return newMax;
}

std::optional<int64_t> RangeDownloader::getCutEnd() const {
    platform::Synchronized sync(monitor_);
    return cutEnd_;
}

void RangeDownloader::close() {
    bool closeResources;
    {
        platform::Synchronized sync(monitor_);
        if (t_ && t_ == platform::Thread::currentThread())
            throw platform::IllegalStateException("close() cannot be called from the fetch thread");
        cancel();
        // Once the job is handed to the pool it always runs, and the cancel
        // makes it end at its next check; wait for that.
        while (started_ && !jobEnded_) {
            try {
                monitor_.wait();
            } catch (const platform::InterruptedException&) {
                LOG4CXX_WARN(logger(), "Closing - ignoring interruption");
            }
        }
        closeResources = !closed_;
        closed_ = true;
    }
    if (!closeResources) return;
    // Outside the lock: closing the dispatch waits for listeners, which may
    // ask this downloader questions.
    if (internalDispatch_) {
        try {
            dispatch_->close();
        } catch (const platform::IllegalStateException& e) {
            LOG4CXX_WARN(logger(), "Could not close the dispatch: " << platform::describe(e));
        }
    }
    if (internalContext_) context_->getTimer()->cancel();
}

std::shared_ptr<event::EventSource> RangeDownloader::getEventSource() {
    if (givenConnectSource_) return givenConnectSource_;
    return weak_from_this().lock();
}

std::shared_ptr<event::ConnectSource> RangeDownloader::connectSource() {
    if (givenConnectSource_) return givenConnectSource_;
    auto self = weak_from_this().lock();
    if (!self) throw platform::IllegalStateException("A RangeDownloader must be owned by a shared_ptr");
    return self;
}

std::shared_ptr<event::SnarfSource> RangeDownloader::snarfSource() {
    if (givenSnarfSource_) return givenSnarfSource_;
    auto self = weak_from_this().lock();
    if (!self) throw platform::IllegalStateException("A RangeDownloader must be owned by a shared_ptr");
    return self;
}

void RangeDownloader::fireSnarfCanceled(std::shared_ptr<const net::EndToEndHeaders> headers) {
    dispatch_->fireSnarfCanceled(std::make_shared<event::SnarfEvent>(snarfSource(), url_, std::move(headers)));
    markEnded();
}

void RangeDownloader::fireSnarfFailed(std::shared_ptr<const net::EndToEndHeaders> headers, std::exception_ptr error,
                                      bool fatal) {
    dispatch_->fireSnarfFailed(
        std::make_shared<event::SnarfEvent>(snarfSource(), url_, std::move(headers), std::move(error), fatal));
    markEnded();
}

void RangeDownloader::runJob() {
    bool canceled;
    {
        platform::Synchronized sync(monitor_);
        startTime_ = wallMillis();
        t_ = platform::Thread::currentThread();
        canceled = canceled_;
        ended_ = false;
    }
    // Whatever escapes the request, its listeners hear exactly one end: a
    // path that queued none leaves it to this guard, which reports the
    // failure (or the cancel) that stopped the request.
    struct EndGuard {
        RangeDownloader& rd;
        std::exception_ptr error;
        ~EndGuard() {
            if (rd.hasEnded()) return;
            try {
                if (rd.isCanceled()) {
                    rd.fireSnarfCanceled(nullptr);
                } else {
                    rd.fireSnarfFailed(nullptr,
                                       error ? error
                                             : std::make_exception_ptr(platform::IOException(
                                                   "Range request ended without a result")),
                                       false);
                }
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Could not report the end of " << rd.toString() << ": "
                                                                      << platform::describe(e));
            } catch (...) {
                LOG4CXX_WARN(logger(), "Could not report the end of " << rd.toString());
            }
        }
    };
    std::optional<util::Range> result;
    {
        EndGuard guard{*this, nullptr};
        try {
            if (canceled) {
                LOG4CXX_DEBUG(logger(), "Canceled before it started: " << toString());
                fireSnarfCanceled(nullptr);
            } else {
                result = doIt(r_);
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Range request failed: " << toString() << ": " << platform::describe(e));
            guard.error = std::current_exception();
        } catch (...) {
            LOG4CXX_ERROR(logger(), "Range request failed: " << toString() << " with an exception of unknown type");
            guard.error = std::make_exception_ptr(
                platform::IOException("Range request failed with an exception of unknown type"));
        }
    }
    {
        platform::Synchronized sync(monitor_);
        // A cancel that came too late must not reach the worker's next task.
        platform::Thread::interrupted();
        t_.reset();
        jobEnded_ = true;
        monitor_.notifyAll();
    }
    if (result && r_ && !r_->isMaxPosInf() && *result != *r_) {
        LOG4CXX_DEBUG(logger(), "Downloaded fewer bytes than expected: url=" << url_.toExternalForm() << ",expected="
                                                                            << r_->toString()
                                                                            << ",result=" << result->toString());
    }
}

void RangeDownloader::markEnded() {
    platform::Synchronized sync(monitor_);
    ended_ = true;
}

bool RangeDownloader::hasEnded() const {
    platform::Synchronized sync(monitor_);
    return ended_;
}

std::optional<util::Range> RangeDownloader::doIt(const std::optional<util::Range>& range) {
    if (range && (range->isMinNegInf() || range->getMin() < 0) && range->getMax() != -1)
        throw platform::IllegalArgumentException("Negative ranges must end at position -1");
    Clock clock;
    std::function<bool()> connectedAtOnce;
    {
        platform::Synchronized sync(monitor_);
        clock = clock_;
        connectedAtOnce = connectedAtOnce_;
    }
    RangeConnector connector(url_, range, request_, dispatch_, connectSource(), context_);
    connector.setClock(clock);
    connector.setConnectedAtOnce(std::move(connectedAtOnce));
    connector.setCancelCheck([this] { return isCanceled(); });
    try {
        connector.connect();
    } catch (const platform::IOException&) {
        // The connector has reported it (connectFailed or connectCanceled).
        markEnded();
        return std::nullopt;
    }

    const auto headers = connector.getHeaders();
    const auto uc = connector.getConnection();
    // The connection goes back to the platform's pool (or is closed) however
    // the request ends.
    struct Disconnect {
        std::shared_ptr<platform::HttpURLConnection> uc;
        ~Disconnect() {
            try {
                if (uc) uc->disconnect();
            } catch (...) {
            }
        }
    } disconnect{uc};

    const int32_t code = headers->getResponseCode();
    if (code == platform::HttpURLConnection::HTTP_OK || code == platform::HttpURLConnection::HTTP_PARTIAL) {
        std::optional<util::Range> target = range;
        if (range) {
            int64_t fileSize = -1;
            {
                platform::Synchronized sync(monitor_);
                if (verifier_) fileSize = verifier_->getFileSize();
            }
            if (auto wrong = misanswer(code, *range, *headers, fileSize)) {
                fireSnarfFailed(headers, std::make_exception_ptr(platform::IOException(*wrong)), true);
                return std::nullopt;
            }
            target = bodyPlacement(code, *range, headers);
            if (!target) {
                fireSnarfFailed(headers, std::make_exception_ptr(platform::IOException(UNSOLICITED)), true);
                return std::nullopt;
            }
        }

        std::shared_ptr<verifier::HeaderVerifier> verifier;
        {
            platform::Synchronized sync(monitor_);
            try {
                while (!verifier_ && !canceled_) monitor_.wait();
            } catch (const platform::InterruptedException&) {
                canceled_ = true;
            }
            if (!canceled_) verifier = verifier_;
        }
        if (!verifier) {
            fireSnarfCanceled(headers);
            return std::nullopt;
        }

        bool accepted;
        try {
            accepted = verifier->verifyHeaders(url_, *headers);
        } catch (const platform::InterruptedException&) {
            fireSnarfCanceled(headers);
            return std::nullopt;
        } catch (const std::exception&) {
            fireSnarfFailed(headers, std::current_exception(), false);
            return std::nullopt;
        }
        if (!accepted) {
            fireSnarfFailed(headers, std::make_exception_ptr(platform::IOException("Header verification failed")),
                            true);
            return std::nullopt;
        }

        std::shared_ptr<RangeSnarfer> snarfer;
        try {
            auto body = uc->getInputStream();
            snarfer = std::make_shared<RangeSnarfer>(url_, headers, body, raf_, target, dispatch_, snarfSource(),
                                                     context_, clock);
            // Only the first bytes of an open-ended request can change the
            // schedule; a bounded one's go with its later progress.
            snarfer->setFirstReportAtOnce(!range || range->isMaxPosInf());
            {
                platform::Synchronized sync(monitor_);
                snarfer_ = snarfer;
                placed_ = target;
                // A cancel or a cut that came before the body reader existed.
                if (canceled_) snarfer->cancel();
                if (cutEnd_) snarfer->truncate(*cutEnd_, INT64_MAX);
            }
        } catch (const platform::IOException&) {
            fireSnarfFailed(headers, std::current_exception(), false);
            return std::nullopt;
        }

        std::optional<util::Range> result;
        try {
            result = snarfer->snarf();
        } catch (...) {
            platform::Synchronized sync(monitor_);
            snarfer_.reset();
            throw;
        }
        // Every way out of the body reader that returns has reported its end.
        markEnded();
        try {
            snarfer->close();
        } catch (const platform::IOException& e) {
            LOG4CXX_DEBUG(logger(), "Closing the body failed: " << platform::describe(e));
        }
        {
            platform::Synchronized sync(monitor_);
            snarfer_.reset();
        }
        return result;
    }

    if (code == platform::HttpURLConnection::HTTP_RANGE_NOT_SATISFIABLE) {
        dispatch_->fireSnarfStalled(std::make_shared<event::SnarfEvent>(snarfSource(), url_, headers));
        fireSnarfCanceled(headers);
        return std::nullopt;
    }

    const std::string message = std::to_string(code) + " " + headers->getResponseMessage().value_or("");
    fireSnarfFailed(headers, std::make_exception_ptr(platform::IOException(message)),
                    code != platform::HttpURLConnection::HTTP_UNAVAILABLE);
    return std::nullopt;
}

std::string RangeDownloader::toString() const {
    return "RangeDownloader[url=" + url_.toExternalForm() + ",raf=" + raf_->toString() + ",r=" + textOf(r_) +
           ",request=" + (request_ ? request_->toString() : std::string("null")) + "]";
}

}  // namespace kelvra
