#pragma once
// The per-download judge of response headers: which sources are trusted like
// the authority, what size the file has, and whether the body of one
// response may be taken.
//
// API:
//   getAuthority()              the download's authority URL
//   getContentHashName()        name of a whole-content hash known from the
//                               authority's headers, or none
//   getFileSize()               the size vouched for, -1 while unknown
//   isAuthoritative(url)        trusted like the authority; called on the
//                               dispatch thread, must never block
//   verifyHeaders(url, headers) whether this response's bytes may be taken;
//                               called on a fetch thread, may block until the
//                               verifier has learned enough from the authority
//
// Implementations are shared between the engine's dispatch thread and the
// fetch threads, so every operation is thread-safe.

#include "net/EndToEndHeaders.h"
#include "platform/URL.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::verifier {

class HeaderVerifier {
public:
    virtual ~HeaderVerifier() = default;

    virtual platform::URL getAuthority() const = 0;
    virtual std::optional<std::string> getContentHashName() const = 0;
    virtual int64_t getFileSize() const = 0;
    virtual bool isAuthoritative(const platform::URL& url) const = 0;
    virtual bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) = 0;

protected:
    HeaderVerifier() = default;
    HeaderVerifier(const HeaderVerifier&) = default;
    HeaderVerifier& operator=(const HeaderVerifier&) = default;
};

}  // namespace kelvra::verifier
