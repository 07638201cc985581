/*
 * Reduces the span and multi-buffer calls to the virtual array forms, so a decorator that
 * overrides those sees this traffic too. The multi-buffer forms make a separate call for each
 * buffer and take no lock around the loop; unless the caller holds the io lock, another thread's
 * operation can fall between two buffers.
 */
#include "io/Raf.h"

#include "platform/Exception.h"

#include <climits>

namespace io {

namespace {

int32_t checkedLength(size_t size) {
    if (size > static_cast<size_t>(INT32_MAX))
        throw platform::IllegalArgumentException("buffer larger than " + std::to_string(INT32_MAX) + " bytes");
    return static_cast<int32_t>(size);
}

// The count is compared with what remains after start, which avoids adding the two; start is
// tested first so that the unsigned subtraction cannot wrap. With 3 buffers, start 2 and count 2,
// one remains and the slice is refused.
template <typename Span>
void checkSlice(std::span<const Span> buffers, int32_t start, int32_t count) {
    if (start < 0 || count < 0 || static_cast<size_t>(start) > buffers.size() ||
        static_cast<size_t>(count) > buffers.size() - static_cast<size_t>(start))
        throw platform::IndexOutOfBoundsException("buffers.length=" + std::to_string(buffers.size()) +
                                                  ",start=" + std::to_string(start) +
                                                  ",count=" + std::to_string(count));
}

}  // namespace

int32_t Raf::seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    return seekAndRead(pos, b, off, len);
}

Raf::HeldDescriptor Raf::committedFile(int64_t, int64_t) { return {}; }

int32_t Raf::seekAndRead(int64_t pos, std::span<uint8_t> buffer) {
    return seekAndRead(pos, buffer.data(), 0, checkedLength(buffer.size()));
}

void Raf::seekAndReadFully(int64_t pos, std::span<uint8_t> buffer) {
    seekAndReadFully(pos, buffer.data(), 0, checkedLength(buffer.size()));
}

int32_t Raf::seekAndWrite(int64_t pos, std::span<const uint8_t> buffer) {
    const int32_t len = checkedLength(buffer.size());
    seekAndWrite(pos, buffer.data(), 0, len);
    return len;
}

int64_t Raf::seekAndRead(int64_t pos, std::span<const std::span<uint8_t>> buffers, int32_t start,
                         int32_t count) {
    checkSlice(buffers, start, count);
    int64_t total = 0;
    for (int32_t i = start; i < start + count; ++i) {
        const std::span<uint8_t> b = buffers[static_cast<size_t>(i)];
        const int32_t len = checkedLength(b.size());
        // A slice of only empty buffers therefore returns 0, even at the end of the file.
        if (len == 0) continue;
        const int32_t n = seekAndRead(pos + total, b.data(), 0, len);
        // Two 4-byte buffers over a 6-byte file read 4, then 2, and return 6; over a 4-byte file
        // the second read gives -1 and the result is 4.
        if (n < 0) return total == 0 ? -1 : total;
        total += n;
        if (n < len) break;
    }
    return total;
}

void Raf::seekAndReadFully(int64_t pos, std::span<const std::span<uint8_t>> buffers, int32_t start,
                           int32_t count) {
    checkSlice(buffers, start, count);
    for (int32_t i = start; i < start + count; ++i) {
        const std::span<uint8_t> b = buffers[static_cast<size_t>(i)];
        const int32_t len = checkedLength(b.size());
        // If this throws, the buffers before it stay filled.
        seekAndReadFully(pos, b.data(), 0, len);
        pos += len;
    }
}

int64_t Raf::seekAndWrite(int64_t pos, std::span<const std::span<const uint8_t>> buffers, int32_t start,
                          int32_t count) {
    checkSlice(buffers, start, count);
    int64_t total = 0;
    for (int32_t i = start; i < start + count; ++i) {
        const std::span<const uint8_t> b = buffers[static_cast<size_t>(i)];
        const int32_t len = checkedLength(b.size());
        // A failure here leaves the earlier buffers written, and the caller gets the exception,
        // not the partial total.
        seekAndWrite(pos + total, b.data(), 0, len);
        total += len;
    }
    return total;
}

}  // namespace io
