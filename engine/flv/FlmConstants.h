#pragma once

#include <array>
#include <cstdint>

namespace flv {

class FlmConstants {
public:
    FlmConstants() = delete;
    static constexpr std::array<uint8_t, 3> FLM_SIGNATURE_BYTES = {'F', 'L', 'M'};
    static constexpr int32_t STREAM_HEADER_SIZE = 24;
    // One seekable position: 8 bytes of file position, 3 of timestamp.
    static constexpr int32_t ENTRY_SIZE = 11;
};

}  // namespace flv
