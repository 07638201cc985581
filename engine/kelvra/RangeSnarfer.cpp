#include "kelvra/RangeSnarfer.h"

#include "io/FiniteInputStream.h"
#include "io/Raf.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/SnarfArcher.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.RangeSnarfer");
    return log;
}

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string textOf(const std::optional<util::Range>& r) { return r ? r->toString() : "null"; }

// A read broken by an interrupt, as opposed to one that ran out of time.
bool isInterruption(const platform::IOException& e) {
    return dynamic_cast<const platform::InterruptedIOException*>(&e) &&
           !dynamic_cast<const platform::SocketTimeoutException*>(&e);
}

}  // namespace

RangeSnarfer::RangeSnarfer(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                           std::shared_ptr<platform::InputStream> is, std::shared_ptr<io::Raf> raf,
                           std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                           std::shared_ptr<event::SnarfSource> eventSource, std::shared_ptr<KelvraContext> context,
                           Clock clock)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      is_(std::move(is)),
      raf_(std::move(raf)),
      r_(std::move(r)),
      dispatch_(std::move(dispatch)),
      eventSource_(std::move(eventSource)),
      context_(std::move(context)),
      clock_(clock ? std::move(clock) : Clock(steadyMillis)) {
    if (r_ && (r_->isMinNegInf() || r_->getMin() < 0))
        throw platform::IllegalArgumentException("Range must be positive or null (empty).");
    if (!headers_) throw platform::NullPointerException("headers");
    if (!is_) throw platform::NullPointerException("is");
    if (!raf_) throw platform::NullPointerException("raf");
    if (!dispatch_) dispatch_ = std::make_shared<KelvraDispatch>();
    if (!context_) context_ = std::make_shared<KelvraContext>();
    if (r_) {
        end_ = r_->isMaxPosInf() ? INT64_MAX : r_->getMax();
        claimedTo_ = r_->getMin();
    }
}

RangeSnarfer::RangeSnarfer(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                           std::shared_ptr<platform::InputStream> is, std::shared_ptr<io::Raf> raf,
                           std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                           std::shared_ptr<event::SnarfSource> eventSource)
    : RangeSnarfer(std::move(url), std::move(headers), std::move(is), std::move(raf), std::move(r),
                   std::move(dispatch), std::move(eventSource), nullptr) {}

std::shared_ptr<event::SnarfSource> RangeSnarfer::source() {
    if (eventSource_) return eventSource_;
    auto self = weak_from_this().lock();
    if (!self) throw platform::IllegalStateException("A RangeSnarfer without event source must be owned by a shared_ptr");
    return self;
}

void RangeSnarfer::cancel() {
    platform::Synchronized sync(monitor_);
    canceled_ = true;
}

bool RangeSnarfer::isCanceled() const {
    platform::Synchronized sync(monitor_);
    return canceled_;
}

std::optional<int64_t> RangeSnarfer::truncate(int64_t newMax, int64_t limit) {
    std::shared_ptr<SnarfArcher> archer;
    int64_t agreed;
    {
        platform::Synchronized sync(monitor_);
        if (ended_ || canceled_ || !r_ || r_->isMaxPosInf()) return std::nullopt;
        // Bytes a read has already asked for may be on their way: they are
        // written, so the body cannot end before them.
        agreed = std::max({newMax, claimedTo_ - 1, r_->getMin() - 1});
        if (agreed > limit || agreed >= end_) return std::nullopt;
        end_ = agreed;
        archer = archer_;
    }
    if (archer && agreed >= r_->getMin()) archer->setContentRange(util::Range(r_->getMin(), agreed));
    return agreed;
}

void RangeSnarfer::setFirstReportAtOnce(bool atOnce) {
    platform::Synchronized sync(monitor_);
    firstReportAtOnce_ = atOnce;
}

std::optional<util::Range> RangeSnarfer::snarf() {
    const auto src = source();
    auto archer = SnarfArcher::create(url_, headers_, r_, dispatch_, src, context_, clock_);
    {
        platform::Synchronized sync(monitor_);
        archer->setFirstReportAtOnce(firstReportAtOnce_);
    }
    // Nothing reads any more once snarf returns, however it returns.
    struct Ended {
        RangeSnarfer& s;
        ~Ended() {
            platform::Synchronized sync(s.monitor_);
            s.ended_ = true;
            s.archer_.reset();
        }
    } ended{*this};
    if (!r_) {
        archer->fireCompleted(std::make_shared<event::SnarfEvent>(src, url_, headers_));
        return std::nullopt;
    }
    if (!is_) throw platform::IllegalStateException("RangeSnarfer is closed");
    {
        platform::Synchronized sync(monitor_);
        archer_ = archer;
        // Cut before the body began.
        if (end_ < r_->getMax() && end_ >= r_->getMin()) archer->setContentRange(util::Range(r_->getMin(), end_));
    }

    const int64_t first = r_->getMin();
    int64_t pos = first;
    // One buffer per fetch worker, kept from body to body: a worker reads
    // one body at a time, and a download turns over many requests.
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < static_cast<size_t>(BUFFER_SIZE)) buffer.resize(BUFFER_SIZE);
    // How much one fill asks for: small at first, then the whole buffer.
    size_t fillSize;
    bool limited = false;
    if (r_->isMaxPosInf()) {
        fillSize = FIRST_BUFFER_SIZE;
    } else {
        const int64_t size = r_->size();
        fillSize = static_cast<size_t>(std::min<int64_t>(size, FIRST_BUFFER_SIZE));
        is_ = std::make_shared<io::FiniteInputStream>(is_, size);
        limited = true;
    }

    for (;;) {
        auto length = static_cast<int32_t>(fillSize);
        // Full fills end on the file's BUFFER_SIZE boundaries. The page
        // cache sizes the pages it makes for a write by the write's own
        // alignment: writes that start where the range happened to be cut
        // leave the file in small pages, and sendfile hands small pages to
        // a socket markedly slower than large ones for the rest of the
        // file's life in the cache.
        if (fillSize == static_cast<size_t>(BUFFER_SIZE))
            length = static_cast<int32_t>(BUFFER_SIZE - pos % BUFFER_SIZE);
        {
            // Checked before every fill, and so also before the first one: a
            // cancel that came before the body started must not let it write.
            platform::Synchronized sync(monitor_);
            if (canceled_ || platform::Thread::currentThread()->isInterrupted()) {
                LOG4CXX_DEBUG(logger(), "Snarf Canceled: " << toString());
                archer->fireCanceled(std::make_shared<event::SnarfEvent>(src, url_, headers_));
                break;
            }
            if (end_ < r_->getMax()) {
                // Cut short: the body ends at its new end, the rest is unread.
                const int64_t left = end_ - pos + 1;
                if (left <= 0) {
                    ended_ = true;
                    archer->fireCompleted(std::make_shared<event::SnarfEvent>(src, url_, headers_));
                    break;
                }
                length = static_cast<int32_t>(std::min<int64_t>(length, left));
            }
            claimedTo_ = pos + length;
        }

        int32_t n = 0;
        try {
            bool ended = false;
            const int64_t start = clock_();
            while (n < length) {
                // The first read of a fill asks for all of it. A source that
                // answers in parts is asked for a little at a time after that,
                // so that a cut for another source can come soon after the
                // bytes that have arrived rather than only at the fill's end.
                int32_t ask = length - n;
                if (n > 0) {
                    platform::Synchronized sync(monitor_);
                    if (end_ < pos + length - 1) length = static_cast<int32_t>(std::max<int64_t>(n, end_ - pos + 1));
                    if (n >= length) break;
                    ask = std::min(length - n, LATER_READ_SIZE);
                    claimedTo_ = pos + n + ask;
                }
                int32_t got;
                try {
                    got = is_->read(buffer.data(), n, ask);
                } catch (const platform::IOException& e) {
                    if (n == 0) throw;
                    LOG4CXX_DEBUG(logger(), "Able to return some bytes, suppressing exception: "
                                                << platform::describe(e));
                    // An interrupt that broke the read clears the thread's
                    // flag; set it again so the cancel check sees it.
                    if (isInterruption(e)) platform::Thread::currentThread()->interrupt();
                    break;
                }
                if (got < 0) {
                    ended = true;
                    break;
                }
                n += got;
                if (clock_() > platform::Deadline::addMillis(start, FILL_TIME)) break;
                // A cancel ends the fill with what has come so far: a slow
                // source's fill would otherwise go on for FILL_TIME after
                // its bytes were handed to another source.
                if (n < length && isCanceled()) break;
            }
            if (ended && n == 0) n = -1;
        } catch (const platform::IOException& e) {
            auto error = std::current_exception();
            if (limited && dynamic_cast<const platform::EOFException*>(&e)) {
                // The limiting stream's own end-of-file: the body ended in
                // order, only too soon. Say so rather than how the stream
                // counts.
                error = std::make_exception_ptr(platform::EOFException(
                    "The source's body ended after " + std::to_string(pos - first) + " of the " +
                    std::to_string(r_->size()) + " bytes asked for (" + r_->toString() + ")"));
            }
            if (isInterruption(e)) {
                archer->fireCanceled(std::make_shared<event::SnarfEvent>(src, url_, headers_, error, false));
            } else {
                archer->fireFailed(std::make_shared<event::SnarfEvent>(src, url_, headers_, error, false));
            }
            break;
        } catch (const platform::InterruptedException&) {
            archer->fireCanceled(
                std::make_shared<event::SnarfEvent>(src, url_, headers_, std::current_exception(), false));
            break;
        } catch (const std::exception&) {
            // Any other failure of the stream still ends the body with its
            // one terminal event.
            archer->fireFailed(
                std::make_shared<event::SnarfEvent>(src, url_, headers_, std::current_exception(), false));
            break;
        }

        if (n == -1) {
            archer->fireCompleted(std::make_shared<event::SnarfEvent>(src, url_, headers_));
            break;
        }

        try {
            raf_->seekAndWrite(pos, buffer.data(), 0, n);
        } catch (const std::exception&) {
            // A file that cannot take the bytes ends the use of this source.
            archer->fireFailed(std::make_shared<event::SnarfEvent>(src, url_, headers_, std::current_exception(), true));
            break;
        }
        archer->fireSnarfed(n);
        pos += n;
        if (static_cast<size_t>(n) == fillSize && fillSize < static_cast<size_t>(BUFFER_SIZE)) fillSize = BUFFER_SIZE;
    }

    if (pos != first) return util::Range(first, pos - 1);
    return std::nullopt;
}

void RangeSnarfer::close() {
    const int64_t t0 = clock_();
    std::exception_ptr error;
    if (is_) {
        try {
            is_->close();
        } catch (const platform::IOException&) {
            error = std::current_exception();
        }
        is_.reset();
    }
    const int64_t elapsed = clock_() - t0;
    if (elapsed >= SLOW_CLOSE_TIME) {
        LOG4CXX_WARN(logger(), "The connection to " << url_.toExternalForm() << " went on downloading for "
                                                    << elapsed
                                                    << " ms after it was closed; consider turning off persistent "
                                                       "connections (http.keepAlive=false)");
    }
    if (error) std::rethrow_exception(error);
}

std::string RangeSnarfer::toString() const {
    return "RangeSnarfer[url=" + url_.toExternalForm() + ",headers=" + headers_->toString() + ",raf=" +
           raf_->toString() + ",r=" + textOf(r_) + "]";
}

}  // namespace kelvra
