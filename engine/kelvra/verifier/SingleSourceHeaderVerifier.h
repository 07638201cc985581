#pragma once
// The header verifier of a download from one source only (a tree document,
// a live-stream slice): every response must come from the authority, and
// besides the size it learns and then enforces the Last-Modified date.
//
// API:
//   SingleSourceHeaderVerifier(authority, fileSize = -1)
//                           a size below -1 fails with "The file size must be >= -1."
//   getBaseUri(text)        the text up to, not including, its first "#"
//   isAuthoritative(url)    url up to its "#" equals the authority's
//   verifyHeaders(url, hh)  false for any other URL; while the size is
//                           unknown a 200, 206 or 416 response that states a
//                           size teaches it, together with its Last-Modified
//                           date (-1 when absent); true when the stated size
//                           equals the known one and, once a date is known,
//                           the response's date equals it
//   getFileSize()           the size once a date is known too, else -1: a
//                           size learned without a date is enforced but not
//                           vouched for
//   getContentHashName()    none
//   toString()              "SingleSourceHeaderVerifier[authority=<url>,fileSize=<n>,lastModified=<date>]"
//
// Thread-safe: verifyHeaders and getFileSize hold the verifier's monitor.

#include "kelvra/verifier/HeaderVerifier.h"
#include "platform/Monitor.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::verifier {

class SingleSourceHeaderVerifier : public HeaderVerifier {
public:
    explicit SingleSourceHeaderVerifier(platform::URL authority, int64_t fileSize = -1);

    static std::string getBaseUri(const std::string& uri);

    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override;
    bool isAuthoritative(const platform::URL& url) const override;
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) override;

    std::string toString() const;

private:
    const platform::URL authority_;
    const std::string authorityBaseUri_;
    mutable platform::Monitor lock_;
    int64_t fileSize_;          // guarded by lock_
    int64_t lastModified_ = -1;  // guarded by lock_
};

}  // namespace kelvra::verifier
