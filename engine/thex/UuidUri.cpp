/*
 * Draws 16 bytes from one generator shared by the process, stamps the version and variant bits
 * over them and writes them out as a URN.
 */
#include "thex/UuidUri.h"

#include <mutex>
#include <random>

namespace thex {

namespace {

std::mutex randLock;

std::mt19937_64& rand() {
    // Leaked on purpose: it may be used while the process ends.
    static std::mt19937_64* r = [] {
        // Four seed words are mixed by seed_seq into the generator's whole state; the static
        // initialiser runs once even when several threads arrive together.
        std::random_device seed;
        std::seed_seq seq{seed(), seed(), seed(), seed()};
        return new std::mt19937_64(seq);
    }();
    return *r;
}

}  // namespace

std::array<uint8_t, 16> UuidUri::nextBytes() {
    std::array<uint8_t, 16> bytes{};
    // The generator is not thread-safe, so the lock covers both 64-bit draws.
    std::lock_guard<std::mutex> g(randLock);
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t v = rand()();
        for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return bytes;
}

std::string UuidUri::toUuidText(std::array<uint8_t, 16> bytes) {
    // A byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

std::string UuidUri::create() { return "urn:uuid:" + toUuidText(nextBytes()); }

}  // namespace thex
