#pragma once
// A new message digest by algorithm name: Tiger for "TIGER" (any case), else
// one of the run time's digests (MD5, the SHA-1 names, SHA-256, SHA-512),
// names compared ignoring case.

#include "thex/MessageDigest.h"

#include <memory>
#include <string>

namespace thex {

// The run time has no digest of the asked name.
class NoSuchAlgorithmException : public platform::Exception {
public:
    explicit NoSuchAlgorithmException(std::string message = {}) : platform::Exception(std::move(message)) {}
    const char* kind() const noexcept override { return "NoSuchAlgorithmException"; }
};

class MessageDigestFactory {
public:
    MessageDigestFactory() = delete;

    // NoSuchAlgorithmException name + " not found" for an unknown name.
    static std::unique_ptr<MessageDigest> getInstance(const std::string& name);
};

}  // namespace thex
