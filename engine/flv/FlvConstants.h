#pragma once

#include <array>
#include <cstdint>

namespace flv {

class FlvConstants {
public:
    FlvConstants() = delete;
    static constexpr std::array<uint8_t, 3> FLV_SIGNATURE_BYTES = {'F', 'L', 'V'};
    // The file header: signature, version, stream type, header size.
    static constexpr int32_t STREAM_HEADER_SIZE = 9;
};

}  // namespace flv
