#pragma once
// The digest of a whole content as named in response headers:
// "urn:" + algorithm + ":" + Base32 digest, or a Content-MD5 value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace thex {
class MessageDigest;
}

namespace kelvrautil {

class ContentHashUrn {
public:
    ContentHashUrn(std::string algorithm, std::vector<uint8_t> hash);

    // platform::ParseException for anything but a three-part URN of a known
    // algorithm whose digest has exactly that algorithm's length.
    static ContentHashUrn parse(std::string_view text);
    static bool isContentHashUrn(std::string_view text);
    // A Content-MD5 header value (standard Base64 of 16 bytes); algorithm "md5".
    static ContentHashUrn parseContentMd5(std::string_view value);
    // The decoded text, checked against the digest's length.
    static std::vector<uint8_t> parseBase32Hash(std::string_view text, const thex::MessageDigest& digest);
    // platform::ParseException "Incorrect hash length, expected <n>, got <m>".
    static void checkHash(std::span<const uint8_t> hash, const thex::MessageDigest& digest);

    const std::string& getAlgorithm() const { return algorithm_; }
    const std::vector<uint8_t>& getHash() const { return hash_; }

    std::string toString() const;
    bool operator==(const ContentHashUrn& other) const = default;

private:
    std::string algorithm_;
    std::vector<uint8_t> hash_;
};

}  // namespace kelvrautil
