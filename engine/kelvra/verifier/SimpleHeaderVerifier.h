#pragma once
// The header verifier of a plain download: it learns the file size from the
// first response of the authority that states one, and from then on admits
// any source whose response states the same size.
//
// API:
//   SimpleHeaderVerifier(authority, fileSize = -1, contentMd5 = none)
//   getBaseUri(text)        the text up to, not including, its first "#"
//   isAuthoritative(url)    url up to its "#" equals the authority's
//   verifyHeaders(url, hh)  while the size is unknown only the authority is
//                           admitted and its stated size is learned; true
//                           when the stated size equals the known size (both
//                           may be -1) and the Content-MD5, when both sides
//                           have one, agrees
//   getFileSize()           -1 until learned
//   getContentHashName()    the given Content-MD5 value, or none
//   toString()              "SimpleHeaderVerifier[authority=<url>,md5=<md5|null>,fileSize=<n>"
//                           (no closing bracket)
//
// Stated size of a response: 200 -> Content-Length; 206 and 416 -> the total
// after "/" in Content-Range ("*" is -1); anything unreadable or any other
// status -> -1.
//
// Thread-safe: verifyHeaders and getFileSize hold the verifier's monitor, so
// the first response that states a size wins; the rest reads fields that
// never change.

#include "kelvra/verifier/HeaderVerifier.h"
#include "platform/Monitor.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::verifier {

class SimpleHeaderVerifier : public HeaderVerifier {
public:
    explicit SimpleHeaderVerifier(platform::URL authority, int64_t fileSize = -1,
                                  std::optional<std::string> contentMd5 = std::nullopt);

    static std::string getBaseUri(const std::string& uri);
    // The size the response states, -1 when it states none or it is unreadable.
    static int64_t statedFileSize(const net::HttpHeaders& headers);

    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return contentMd5_; }
    int64_t getFileSize() const override;
    bool isAuthoritative(const platform::URL& url) const override;
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) override;

    std::string toString() const;

private:
    const platform::URL authority_;
    const std::string authorityBaseUri_;
    const std::optional<std::string> contentMd5_;
    mutable platform::Monitor lock_;
    int64_t fileSize_;  // guarded by lock_
};

}  // namespace kelvra::verifier
