#pragma once
// A message-digest engine: bytes go in through update, the digest comes out
// and leaves the engine ready for the next message. Single-threaded; users
// that share one lock it for each whole digest.

#include "platform/Exception.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace thex {

// An engine that cannot be copied in the middle of a message.
class CloneNotSupportedException : public platform::Exception {
public:
    explicit CloneNotSupportedException(std::string message = {}) : platform::Exception(std::move(message)) {}
    const char* kind() const noexcept override { return "CloneNotSupportedException"; }
};

class MessageDigest {
public:
    virtual ~MessageDigest() = default;

    virtual std::string getAlgorithm() const = 0;
    virtual int32_t engineGetDigestLength() const = 0;
    virtual void engineUpdate(uint8_t b) = 0;
    virtual void engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) = 0;
    // The digest of everything fed since the last digest or reset; resets.
    virtual std::vector<uint8_t> engineDigest() = 0;
    // The same, written at buf + offset; returns the digest length. The
    // buffer must have room for it.
    virtual int32_t engineDigest(uint8_t* buf, int32_t offset, int32_t length) = 0;
    virtual void engineReset() = 0;
    // An independent engine in the same state; CloneNotSupportedException
    // when the engine cannot be copied.
    virtual std::unique_ptr<MessageDigest> clone() const = 0;

    // Conveniences over the engine operations.
    int32_t getDigestLength() const { return engineGetDigestLength(); }
    void update(uint8_t b) { engineUpdate(b); }
    // platform::IllegalArgumentException for a span longer than INT32_MAX.
    void update(std::span<const uint8_t> bytes);
    std::vector<uint8_t> digest() { return engineDigest(); }
    void reset() { engineReset(); }
};

}  // namespace thex
