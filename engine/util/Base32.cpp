/*
 * Converts by passing bits through a small integer buffer, eight in and five out for encoding, the
 * reverse for decoding. Both decoders share one lookup table, which must agree with ALPHABET;
 * decodeStrict only checks the text and leaves the conversion to decode.
 */
#include "util/Base32.h"

#include <array>

namespace util {

namespace {

constexpr uint8_t NOT_BASE32 = 255;

// Indexed by character code minus '0'; the 80 entries reach code 127.
constexpr std::array<uint8_t, 80> makeTable() {
    std::array<uint8_t, 80> table{};
    for (auto& entry : table) entry = NOT_BASE32;
    for (int c = 'A'; c <= 'Z'; ++c) table[c - '0'] = static_cast<uint8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) table[c - '0'] = static_cast<uint8_t>(c - 'a');
    for (int c = '2'; c <= '7'; ++c) table[c - '0'] = static_cast<uint8_t>(26 + c - '2');
    return table;
}

constexpr std::array<uint8_t, 80> TABLE = makeTable();

}  // namespace

std::string Base32::encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(ALPHABET[(buffer >> bits) & 0x1f]);
        }
        // Drops the bits already written, leaving at most four for the next byte.
        buffer &= (1u << bits) - 1;
    }
    // A single byte FF yields "7" and three left-over bits, shifted to 11100, which is "4".
    if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

std::vector<uint8_t> Base32::decode(std::string_view text) {
    // Split at whole groups so that the product cannot overflow: 10 characters give 5 + 1 = 6
    // bytes.
    std::vector<uint8_t> out(text.size() / 8 * 5 + (text.size() % 8) * 5 / 8, 0);
    size_t filled = 0;
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        if (filled == out.size()) break;
        const unsigned code = static_cast<unsigned char>(ch);
        if (code < '0' || code - '0' >= TABLE.size()) continue;
        const uint8_t value = TABLE[code - '0'];
        if (value == NOT_BASE32) continue;
        buffer = (buffer << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[filled++] = static_cast<uint8_t>(buffer >> bits);
            buffer &= (1u << bits) - 1;
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> Base32::decodeStrict(std::string_view text) {
    const size_t padded = text.size();
    size_t n = text.find('=');
    if (n == std::string_view::npos) {
        n = padded;
    } else {
        if (text.find_first_not_of('=', n) != std::string_view::npos) return std::nullopt;
        if (padded % 8 != 0 || padded - n >= 8) return std::nullopt;
    }
    // One character holds no full byte; three or six hold no more bytes than two or five would.
    switch (n % 8) {
        case 1:
        case 3:
        case 6:
            return std::nullopt;
        default:
            break;
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned code = static_cast<unsigned char>(text[i]);
        if (code < '0' || code - '0' >= TABLE.size() || TABLE[code - '0'] == NOT_BASE32) return std::nullopt;
    }
    return decode(text.substr(0, n));
}

}  // namespace util
