/*
 * Decides whether a response describes the same file as the authority's first response. That
 * response fills the shared size, date and tag under a monitor and wakes the threads waiting for
 * them. Other threads block in verifyHeaders until then, copy the three values, and compare their
 * own headers outside the monitor. A value the authority did not state is stored as unknown and
 * its check is skipped.
 */
#include "tandrix/AuthHeaderVerifier.h"

#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Numbers.h"
#include "util/AsyncPersistentProps.h"

#include <chrono>
#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.tandrix.AuthHeaderVerifier");
    return log;
}

std::string baseOf(const platform::URL& url) {
    return kelvra::verifier::SingleSourceHeaderVerifier::getBaseUri(url.toString());
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

// authorityBaseUri_ is computed from authority_, which works because members are initialized in
// the order they are declared in the class. Keep authority_ declared first.
AuthHeaderVerifier::AuthHeaderVerifier(platform::URL authority, int64_t headerTimeoutMillis)
    : authority_(std::move(authority)),
      authorityBaseUri_(baseOf(authority_)),
      headerTimeoutMillis_(headerTimeoutMillis > 0 ? headerTimeoutMillis : DEFAULT_HEADER_TIMEOUT_MILLIS) {}

int64_t AuthHeaderVerifier::sizeOf(const net::HttpHeaders& headers) {
    const int32_t status = headers.getResponseCode();
    if (status == 200) {
        auto length = headers.getHeader("Content-Length");
        if (!length) return -1;
        return platform::Numbers::parseLong(*length).value_or(-1);
    }
    if (status == 206 || status == 416) {
        auto range = headers.getHeader("Content-Range");
        if (!range) return -1;
        const auto slash = range->find('/');
        if (slash == std::string::npos) return -1;
        const std::string total = trim(range->substr(slash + 1));
        if (total == "*") return -1;
        return platform::Numbers::parseLong(total).value_or(-1);
    }
    return -1;
}

std::optional<std::string> AuthHeaderVerifier::etagOf(const net::HttpHeaders& headers) {
    return headers.getHeader("ETag");
}

int64_t AuthHeaderVerifier::getFileSize() const {
    platform::Synchronized sync(initLock_);
    return fileSize_;
}

bool AuthHeaderVerifier::isAuthoritative(const platform::URL& url) const { return baseOf(url) == authorityBaseUri_; }

bool AuthHeaderVerifier::verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) {
    int64_t fileSize = -1;
    int64_t lastModified = -1;
    std::optional<std::string> etag;
    {
        platform::Synchronized sync(initLock_);
        if (!initialized_) {
            // The authority's own thread must not wait, since its answer is what the others wait
            // for.
            if (isAuthoritative(url)) {
                fileSize_ = sizeOf(headers);
                lastModified_ = headers.getHeaderDate("Last-Modified");
                etag_ = etagOf(headers);
                // The flag is set after the three values and under the same lock, so a woken
                // thread finds them complete.
                initialized_ = true;
                // Several connection threads may be waiting, and each of them can go on after this
                // one event.
                initLock_.notifyAll();
                return true;
            }
            // The deadline is fixed once, before the loop, so a wakeup without an answer does not
            // lengthen the total wait.
            const auto deadline = platform::Deadline::after(headerTimeoutMillis_);
            try {
                while (!initialized_) {
                    // A timed-out wait is refused just when the values are still absent; an answer
                    // that arrived right at the deadline is still used.
                    if (!initLock_.waitUntil(deadline) && !initialized_) {
                        LOG4CXX_WARN(logger(), "No answer from the authority " << authority_.toString() << " within "
                                                                               << headerTimeoutMillis_
                                                                               << " ms: refusing " << url.toString());
                        return false;
                    }
                }
            } catch (const platform::InterruptedException&) {
                return false;
            }
        }
        // Copies are taken under the lock so that the comparisons and the logging below do not
        // hold up other threads.
        fileSize = fileSize_;
        lastModified = lastModified_;
        etag = etag_;
    }
    const auto received = etagOf(headers);
    // A missing or empty tag on either side proves nothing, so the decision passes to the size and
    // the date.
    if (etag && !etag->empty() && received && !received->empty() && *etag != *received) {
        LOG4CXX_WARN(logger(), "Detected differing ETag from " << url.toString() << ": Received " << *received
                                                               << ", expected " << *etag);
        return false;
    }
    const int64_t size = sizeOf(headers);
    // With a known size of 5000, a response that states none yields -1 and is refused. With an
    // unknown authority size, any size passes.
    if (fileSize != -1 && size != fileSize) {
        LOG4CXX_WARN(logger(), "Detected invalid file size from " << url.toString() << ": Received " << size
                                                                  << ", expected " << fileSize);
        return false;
    }
    const int64_t modified = headers.getHeaderDate("Last-Modified");
    // A response without a date gets no exemption: whatever getHeaderDate gives for it is compared
    // as it is.
    if (lastModified != -1 && modified != lastModified) {
        LOG4CXX_WARN(logger(), "Detected differing last modified time from "
                                   << url.toString() << ": Received " << modified << ", expected " << lastModified);
        return false;
    }
    return true;
}

std::string AuthHeaderVerifier::toString() const {
    // The lock keeps the three values consistent with each other if the authority's response
    // arrives meanwhile.
    platform::Synchronized sync(initLock_);
    return "AuthHeaderVerifier[authority=" + authority_.toString() + ",fileSize=" + std::to_string(fileSize_) +
           ",lastModified=" + ::util::AsyncPersistentProps::formatDate(lastModified_) +
           ",etag=" + etag_.value_or("null") + "]";
}

}  // namespace tandrix
