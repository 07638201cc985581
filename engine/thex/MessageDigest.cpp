/*
 * Refuses a span too long for the engines' int32_t length before the cast could change its value.
 */
#include "thex/MessageDigest.h"

namespace thex {

void MessageDigest::update(std::span<const uint8_t> bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        throw platform::IllegalArgumentException("Digest input longer than 2147483647 bytes");
    }
    engineUpdate(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

}  // namespace thex
