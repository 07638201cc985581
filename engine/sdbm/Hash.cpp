#include "sdbm/Hash.h"

namespace sdbm {

namespace {

constexpr uint32_t K1 = 65599u;
constexpr uint32_t K2 = K1 * K1;
constexpr uint32_t K3 = K2 * K1;
constexpr uint32_t K4 = K3 * K1;

// The byte's signed value, sign-extended and read modulo 2^32.
inline uint32_t s(uint8_t b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))); }

}  // namespace

int32_t Hash::hash(std::span<const uint8_t> bytes) {
    // Unsigned arithmetic wraps modulo 2^32 as the format wants. Four bytes a
    // step give the same value as one (h = b3 + K b2 + K^2 b1 + K^3 b0 +
    // K^4 h) with four independent products in place of a chain of four.
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint32_t h = 0;
    for (; n >= 4; p += 4, n -= 4) h = K4 * h + K3 * s(p[0]) + K2 * s(p[1]) + K1 * s(p[2]) + s(p[3]);
    for (; n > 0; ++p, --n) h = s(*p) + K1 * h;
    return static_cast<int32_t>(h);
}

}  // namespace sdbm
