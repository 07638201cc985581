#include "sdbm/Hash.h"

namespace sdbm {

int32_t Hash::hash(std::span<const uint8_t> bytes) {
    // Unsigned arithmetic wraps modulo 2^32 as the format wants; the signed
    // byte value is sign-extended before it is added.
    uint32_t h = 0;
    for (uint8_t b : bytes) h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))) + 65599u * h;
    return static_cast<int32_t>(h);
}

}  // namespace sdbm
