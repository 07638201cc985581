/*
 * Forwards stream calls to the inner stream and makes sure that closing is counted once at the
 * tracker. close() runs under lock_, closes the inner stream, gives up the tracker reference and
 * then reports the removal; the destructor takes the same path for a stream that was dropped. An
 * inner failure is held back until the count is done.
 */
#include "io/TrackedInputStream.h"

#include "platform/Exception.h"
#include "platform/Logging.h"

#include <exception>
#include <utility>

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.TrackedInputStream");
    return log;
}

}  // namespace

TrackedInputStream::TrackedInputStream(std::shared_ptr<platform::InputStream> in,
                                       std::shared_ptr<InputStreamTracker::Core> tracker)
    : in_(std::move(in)), tracker_(std::move(tracker)) {
    // The tracker may be null: close() then just closes the inner stream.
    if (!in_) throw platform::NullPointerException("in");
}

TrackedInputStream::~TrackedInputStream() {
    // Dropped without close: leave the count all the same.
    try {
        close();
    } catch (const std::exception& e) {
        // Logged and swallowed, since an exception leaving a destructor would end the program.
        LOG4CXX_WARN(logger(), "Closing an abandoned tracked stream failed: " << platform::describe(e));
    } catch (...) {
        LOG4CXX_WARN(logger(), "Closing an abandoned tracked stream failed");
    }
}

// This and the other forwarding calls do not take lock_, so a read that blocks does not keep
// another thread from entering close().
int32_t TrackedInputStream::read() { return in_->read(); }

int32_t TrackedInputStream::read(uint8_t* buf, int32_t off, int32_t len) { return in_->read(buf, off, len); }

int64_t TrackedInputStream::skip(int64_t n) { return in_->skip(n); }

void TrackedInputStream::reset() { in_->reset(); }

bool TrackedInputStream::markSupported() { return in_->markSupported(); }

void TrackedInputStream::mark(int32_t readLimit) { in_->mark(readLimit); }

int32_t TrackedInputStream::available() { return in_->available(); }

void TrackedInputStream::close() {
    platform::Synchronized sync(lock_);
    if (closed_) return;
    // Set before the inner close, so a failed close is not tried a second time. A concurrent
    // caller waits on lock_ and then returns at the check above.
    closed_ = true;
    std::exception_ptr innerFailure;
    try {
        in_->close();
    } catch (...) {
        innerFailure = std::current_exception();
    }
    // Counted closed exactly once, whatever happens below.
    std::shared_ptr<InputStreamTracker::Core> tracker = std::move(tracker_);
    tracker_.reset();
    if (tracker) {
        try {
            InputStreamTracker::removeStream(*tracker, *this);
        } catch (const std::exception& e) {
            // With the inner close successful, the tracker's failure is the one the caller gets.
            if (!innerFailure) throw;
            // The reader hears of its own stream's failure; this one is the tracker's.
            LOG4CXX_WARN(logger(), "Counting a stream closed failed after its inner close had failed: "
                                       << platform::describe(e));
        }
    }
    if (innerFailure) std::rethrow_exception(innerFailure);
}

std::optional<FileRegionSource::Region> TrackedInputStream::takeFileRegion() {
    if (isClosed()) return std::nullopt;
    auto* source = dynamic_cast<FileRegionSource*>(in_.get());
    if (!source) return std::nullopt;
    return source->takeFileRegion();
}

bool TrackedInputStream::isClosed() const {
    platform::Synchronized sync(lock_);
    return closed_;
}

}  // namespace io
