/*
 * Converts between raw bytes and percent escapes in one pass over the text, without state between
 * calls. Both directions work byte by byte, so a multi-byte UTF-8 character becomes several
 * escapes and is put together again by decoding each of them.
 */
#include "platform/UrlEncoding.h"

#include <cctype>

namespace platform {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string UrlEncoding::decode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Written directly and skipped over, so a decoded byte is not examined again:
                // "%2B" stays "+" even with plusAsSpace, and "%2541" becomes "%41", not "A".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::string UrlEncoding::encode(std::string_view text, std::string_view keep) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // "%" is escaped too unless keep lists it, so encoding an already encoded text turns "%20"
        // into "%2520".
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The unsigned copy keeps the shift within 0 to 15; a blank, 0x20, gives "%20".
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        }
    }
    return out;
}

}  // namespace platform
