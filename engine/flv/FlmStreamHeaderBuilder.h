#pragma once
// Reads an FLM head out of bytes. Stateless.

#include "flv/FlmStreamHeader.h"

#include <cstddef>
#include <cstdint>

namespace flv {

class FlmStreamHeaderBuilder {
public:
    FlmStreamHeaderBuilder() = delete;

    // The head at buf[offset...]. NullPointerException "Null buffer";
    // IllegalArgumentException "Offset is larger than the given byte array"
    // or "Not enough bytes for an FLM header"; MalformedFlmStreamException
    // "Stream is not an FLM stream"; UnsupportedFlmStreamException
    // "Unsupported FLM version".
    static FlmStreamHeader build(const uint8_t* buf, size_t length, size_t offset);
};

}  // namespace flv
