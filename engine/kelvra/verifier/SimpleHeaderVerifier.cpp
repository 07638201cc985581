/*
 * Compares each response with what is already known of the download: statedFileSize draws a number
 * from the headers, isAuthoritative compares URLs without their fragment, and verifyHeaders
 * combines the two. fileSize_ is the one field that changes, and it leaves -1 at most once.
 */
#include "kelvra/verifier/SimpleHeaderVerifier.h"

#include "net/HttpHeadersParser.h"

#include <memory>
#include <utility>

namespace kelvra::verifier {

// The base text is computed from the member because the parameter has been moved from by then;
// this needs authority_ declared before authorityBaseUri_.
SimpleHeaderVerifier::SimpleHeaderVerifier(platform::URL authority, int64_t fileSize,
                                           std::optional<std::string> contentMd5)
    : authority_(std::move(authority)), authorityBaseUri_(getBaseUri(authority_.toString())),
      contentMd5_(std::move(contentMd5)), fileSize_(fileSize) {}

std::string SimpleHeaderVerifier::getBaseUri(const std::string& uri) {
    const size_t hash = uri.find('#');
    return hash == std::string::npos ? uri : uri.substr(0, hash);
}

int64_t SimpleHeaderVerifier::statedFileSize(const net::HttpHeaders& headers) {
    // The parser only reads the set; it does not keep it beyond this call.
    std::shared_ptr<const net::HttpHeaders> view(&headers, [](const net::HttpHeaders*) {});
    return net::HttpHeadersParser(view).getFileSize();
}

int64_t SimpleHeaderVerifier::getFileSize() const {
    platform::Synchronized sync(lock_);
    return fileSize_;
}

bool SimpleHeaderVerifier::isAuthoritative(const platform::URL& url) const {
    return getBaseUri(url.toString()) == authorityBaseUri_;
}

bool SimpleHeaderVerifier::verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) {
    platform::Synchronized sync(lock_);
    const int64_t stated = statedFileSize(headers);
    if (fileSize_ == -1) {
        // Only the authority may teach the size.
        if (!isAuthoritative(url)) return false;
        if (stated != -1) fileSize_ = stated;
    }
    // An authority stating 500 while the size was unknown has just stored 500 and passes; a mirror
    // stating 400 later fails. An authority that states nothing passes because -1 equals -1.
    if (stated != fileSize_) return false;
    if (!contentMd5_) return true;
    const std::optional<std::string> md5 = headers.getHeader("Content-MD5");
    // A response without Content-MD5 passes; one that has it must match character for character.
    return !md5 || *md5 == *contentMd5_;
}

std::string SimpleHeaderVerifier::toString() const {
    return "SimpleHeaderVerifier[authority=" + authority_.toString() + ",md5=" + contentMd5_.value_or("null") +
           ",fileSize=" + std::to_string(getFileSize());
}

}  // namespace kelvra::verifier
