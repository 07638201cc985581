#pragma once
// Checks a whole downloaded file against one hash the authority's headers
// name: a tree root (one-pass tree digest), a content URN's digest, or the
// MD5 of Content-MD5. Once every byte is there it hashes the file from the
// start; a match reports the whole file verified and completes, a mismatch
// un-writes the whole file (so the download fetches it again), reports it
// corrupted and hashes it again.
//
// The re-fetches are bounded (getMaxRefetches, DEFAULT_MAX_REFETCHES unless
// set): a hash the authority got wrong would otherwise have the file fetched
// for ever. The mismatch after the last re-fetch ends the verification with
// verificationFailed "File hash does not match after <n> re-fetches".
//
// API:
//   createContentVerifier(headers, size[, maxRefetches])  none without a
//       usable hash or for a size below 0; tree URNs first, then content
//       URNs, then the last Content-MD5
//   FullFileHashVerifier(digest, size, hash)  "fileSize can't be negative",
//       "Digest length doesn't equal hash length"
//   toString()  "FullFileHashVerifier( <hex hash> )"
//
// Threads: the verifier thread does all reading and hashing; the un-write
// and its bytesCorrupted happen under the repair file's io lock, so the
// engine sees the bytes uncommitted before it hears of them.

#include "kelvra/event/VerificationSource.h"
#include "kelvra/verifier/AbstractContentVerifier.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace net {
class HttpHeaders;
}

namespace thex {
class MessageDigest;
}

namespace kelvrautil {

class FullFileHashVerifier : public kelvra::verifier::AbstractContentVerifier,
                             public kelvra::event::VerificationSource {
public:
    static constexpr int32_t DEFAULT_MAX_REFETCHES = 3;

    static std::shared_ptr<FullFileHashVerifier> createContentVerifier(const net::HttpHeaders& headers,
                                                                       int64_t fileSize,
                                                                       int32_t maxRefetches = DEFAULT_MAX_REFETCHES);

    FullFileHashVerifier(std::unique_ptr<thex::MessageDigest> md, int64_t fileSize, std::vector<uint8_t> hash);
    ~FullFileHashVerifier() override;

    std::string toString() const override;
    bool isClosed() override { return closeCalled(); }

    // At least 0; applies from the next mismatch on.
    void setMaxRefetches(int32_t n);
    int32_t getMaxRefetches() const;
    // The whole-file hashing passes run so far (tests).
    int32_t getPasses() const;

protected:
    void doVerification() override;

private:
    // One pass: reads the whole file into the digest; true on a match.
    bool hashMatches();

    const std::unique_ptr<thex::MessageDigest> md_;  // verifier thread only
    const int64_t fileSize_;
    const std::vector<uint8_t> hash_;
    std::atomic<int32_t> maxRefetches_{DEFAULT_MAX_REFETCHES};
    std::atomic<int32_t> passes_{0};
};

}  // namespace kelvrautil
