/*
 * Holds a download to its one source and to one state of the content there. verifyHeaders filters
 * by URL first, then takes size and date from the same response and measures later responses
 * against both. The two fields are set together under lock_, and getFileSize gives out a size only
 * once a date stands beside it.
 */
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"

#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "util/AsyncPersistentProps.h"

#include <utility>

namespace kelvra::verifier {

namespace {

int64_t checkedSize(int64_t fileSize) {
    // -1 passes because it stands for a size not known yet.
    if (fileSize < -1) throw platform::IllegalArgumentException("The file size must be >= -1.");
    return fileSize;
}

}  // namespace

SingleSourceHeaderVerifier::SingleSourceHeaderVerifier(platform::URL authority, int64_t fileSize)
    : authority_(std::move(authority)), authorityBaseUri_(getBaseUri(authority_.toString())),
      fileSize_(checkedSize(fileSize)) {}

std::string SingleSourceHeaderVerifier::getBaseUri(const std::string& uri) {
    return SimpleHeaderVerifier::getBaseUri(uri);
}

int64_t SingleSourceHeaderVerifier::getFileSize() const {
    platform::Synchronized sync(lock_);
    return lastModified_ != -1 ? fileSize_ : -1;
}

bool SingleSourceHeaderVerifier::isAuthoritative(const platform::URL& url) const {
    return getBaseUri(url.toString()) == authorityBaseUri_;
}

namespace {
// An unreadable date is the source's text: it counts as no date.
int64_t lastModifiedOf(const net::EndToEndHeaders& headers) {
    try {
        return headers.getHeaderDate("Last-Modified");
    } catch (const std::exception&) {
        return -1;
    }
}
}  // namespace

bool SingleSourceHeaderVerifier::verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) {
    platform::Synchronized sync(lock_);
    if (!isAuthoritative(url)) return false;
    const int64_t stated = SimpleHeaderVerifier::statedFileSize(headers);
    const int32_t code = headers.getResponseCode();
    // Size and date come from one response so that they describe the same content. A 206 with a
    // total of 500 and no readable date stores 500 and -1.
    if (fileSize_ == -1 && (code == 200 || code == 206 || code == 416) && stated != -1) {
        fileSize_ = stated;
        lastModified_ = lastModifiedOf(headers);
    }
    if (stated != fileSize_) return false;
    // With no date stored only the size counts; with one stored, a response lacking a date reads
    // as -1 and is refused.
    return lastModified_ == -1 || lastModifiedOf(headers) == lastModified_;
}

std::string SingleSourceHeaderVerifier::toString() const {
    platform::Synchronized sync(lock_);
    // Prints the field itself, so a size learned without a date shows up here although getFileSize
    // still returns -1.
    return "SingleSourceHeaderVerifier[authority=" + authority_.toString() + ",fileSize=" + std::to_string(fileSize_) +
           ",lastModified=" + util::AsyncPersistentProps::formatDate(lastModified_) + "]";
}

}  // namespace kelvra::verifier
