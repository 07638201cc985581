#pragma once
// Conversions between our UTF-8 strings and the 16-bit code units that the
// stored formats (property files, modified UTF-8 records) are defined over.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Utf16 {
public:
    Utf16() = delete;

    // Appends the UTF-8 form of one code point (at most U+10FFFF).
    static void appendUtf8(std::string& out, uint32_t codePoint);

    // UTF-16 code units to UTF-8; a surrogate without its partner has no
    // UTF-8 form and becomes U+FFFD.
    static std::string toUtf8(std::u16string_view units);

    // UTF-8 to UTF-16 code units, code points above U+FFFF as surrogate
    // pairs. Each malformed sequence (a stray continuation byte, a truncated
    // or overlong sequence, an encoded surrogate, anything above U+10FFFF)
    // becomes one U+FFFD, so that every byte string has a text.
    static std::u16string fromUtf8(std::string_view utf8);
};

}  // namespace platform
