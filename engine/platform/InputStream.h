#pragma once
// The engine's byte input stream: sequential reads, skips, optional mark and
// reset. Implementations fail with platform::IOException.

#include <cstdint>
#include <vector>

namespace platform {

class InputStream {
public:
    virtual ~InputStream() = default;

    // Skips up to n bytes; returns how many were skipped (0 when n <= 0).
    // The default reads and discards.
    virtual int64_t skip(int64_t n);
    virtual void reset();
    // Reads at most len bytes into buf[off...]; the count stored, or -1 at the end.
    virtual int32_t read(uint8_t* buf, int32_t off, int32_t len) = 0;
    int32_t read(std::vector<uint8_t>& buf) {
        return read(buf.data(), 0, static_cast<int32_t>(buf.size()));
    }
    // One byte, 0 to 255, or -1 at the end. The default goes through the array read.
    virtual int32_t read();
    virtual bool markSupported() { return false; }
    virtual void mark(int32_t /*readLimit*/) {}
    virtual void close() {}
    virtual int32_t available() { return 0; }
};

}  // namespace platform
