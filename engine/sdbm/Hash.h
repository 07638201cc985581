#pragma once
// The page database's key hash: h = b + 65599 * h over the key bytes, each
// byte taken as signed (-128..127), modulo 2^32, read as a signed 32-bit
// value. Stored databases depend on it: it picks the page of every key.

#include <cstdint>
#include <span>

namespace sdbm {

class Hash {
public:
    Hash() = delete;
    static int32_t hash(std::span<const uint8_t> bytes);
};

}  // namespace sdbm
