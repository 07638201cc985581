#pragma once
// The engine's byte output stream. Implementations fail with platform::IOException.

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual void write(const uint8_t* buf, int32_t off, int32_t len) = 0;
    // Writes the low 8 bits of b. The default goes through the array write.
    virtual void write(int32_t b);
    void write(const std::vector<uint8_t>& buf) {
        write(buf.data(), 0, static_cast<int32_t>(buf.size()));
    }
    void write(std::string_view bytes) {
        write(reinterpret_cast<const uint8_t*>(bytes.data()), 0, static_cast<int32_t>(bytes.size()));
    }
    virtual void flush() {}
    virtual void close() {}
};

}  // namespace platform
