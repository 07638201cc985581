#pragma once
// "urn:uuid:" URIs of random (version 4) UUIDs, from one pseudo-random source
// shared by the process and seeded once. Names made with it need to be
// unique, not unguessable.

#include <array>
#include <cstdint>
#include <string>

namespace thex {

class UuidUri {
public:
    UuidUri() = delete;

    // "urn:uuid:" + the 8-4-4-4-12 lower-case hexadecimal form.
    static std::string create();
    // 16 bytes from the shared source, as they come.
    static std::array<uint8_t, 16> nextBytes();
    // The text form of a UUID made of the bytes, with the version and
    // variant bits set (RFC 4122, version 4).
    static std::string toUuidText(std::array<uint8_t, 16> bytes);
};

}  // namespace thex
