#pragma once
// Base32 text of hash values in content URNs and tree URIs, in the RFC 4648
// alphabet ("A"-"Z", "2"-"7") without padding. Decoding never fails: it reads
// upper- and lower-case letters alike and skips every other character.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class Base32 {
public:
    static constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

    Base32() = delete;

    // ceil(8n / 5) characters; the last group of bits is filled with zeros on
    // its right.
    static std::string encode(std::span<const uint8_t> bytes);

    // floor(5L / 8) bytes for a text of L characters, counting the skipped
    // ones too, so padding or blanks leave trailing zero bytes; bits beyond
    // the array are dropped.
    static std::vector<uint8_t> decode(std::string_view text);
};

}  // namespace util
