#pragma once
// Base32 text of hash values in content URNs and tree URIs, in the RFC 4648
// alphabet ("A"-"Z", "2"-"7") without padding. decode never fails: it reads
// upper- and lower-case letters alike and skips every other character, and
// the length checks of the hash values catch what that lets through.
// decodeStrict refuses what is not a Base32 text.

#include <cstdint>
#include <optional>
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

    // The exact bytes of a well-formed text, or none: every character must
    // be in the alphabet (either case), "=" may only pad the text at its end
    // to a multiple of 8 characters, and the characters before the padding
    // must be a length that encode can write (not 1, 3 or 6 modulo 8). For
    // values whose bytes are used as they are, where a lenient reading would
    // turn a damaged or foreign text into wrong bytes.
    static std::optional<std::vector<uint8_t>> decodeStrict(std::string_view text);
};

}  // namespace util
