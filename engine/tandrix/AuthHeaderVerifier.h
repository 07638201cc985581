#pragma once
// The header verifier of the accelerator strategies: every source must
// describe the authority's file. The first response from the authority (or
// a numbered copy of it: the same URL up to its "#") defines the file by its
// size, Last-Modified date and entity tag, and is accepted as it is; every
// later response, the authority's own included, must agree:
//   a differing ETag (both present and not empty)   false, warning
//     "Detected differing ETag from <url>: Received <tag>, expected <tag>"
//   a differing size, once the size is known (a response that states none
//   counts as -1)                                   false, warning
//     "Detected invalid file size from <url>: Received <n>, expected <n>"
//   a differing Last-Modified, once one is known    false, warning
//     "Detected differing last modified time from <url>: Received <t>, expected <t>"
// The size of a response: Content-Length for a 200, the total after "/" of
// Content-Range for a 206 or 416 ("*" is unknown); -1 otherwise or when it
// does not read as a number.
//
// A response of another source that comes before the authority's waits for
// it. The wait ends, with false, when its thread is interrupted (closing or
// canceling the download interrupts its connection threads) and at the
// latest after the header time-out: a source must not hold a fetch thread
// for as long as an authority that never answers keeps the download alive.
//
// Thread-safe: verifyHeaders is called by every connection thread of the
// download at once.

#include "kelvra/verifier/HeaderVerifier.h"
#include "platform/Monitor.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tandrix {

class AuthHeaderVerifier : public kelvra::verifier::HeaderVerifier {
public:
    static constexpr int64_t DEFAULT_HEADER_TIMEOUT_MILLIS = 60000;

    // headerTimeoutMillis: the longest wait for the authority's first
    // response (0 or less: the default).
    explicit AuthHeaderVerifier(platform::URL authority,
                                int64_t headerTimeoutMillis = DEFAULT_HEADER_TIMEOUT_MILLIS);

    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override;
    bool isAuthoritative(const platform::URL& url) const override;
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) override;

    // "AuthHeaderVerifier[authority=<url>,fileSize=<n>,lastModified=<date>,etag=<tag>]"
    std::string toString() const;

    // The three values of a response.
    static int64_t sizeOf(const net::HttpHeaders& headers);
    static std::optional<std::string> etagOf(const net::HttpHeaders& headers);
    // Responses waiting for the authority's first one (tests and diagnostics).
    int32_t getWaitingCount() const { return initLock_.getWaitQueueLength(); }

private:
    const platform::URL authority_;
    const std::string authorityBaseUri_;
    const int64_t headerTimeoutMillis_;

    mutable platform::Monitor initLock_;
    // Guarded by initLock_; fixed once initialized_ is set.
    int64_t fileSize_ = -1;
    int64_t lastModified_ = -1;
    std::optional<std::string> etag_;
    bool initialized_ = false;
};

}  // namespace tandrix
