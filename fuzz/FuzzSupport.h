#pragma once
// Helpers for the fuzz targets: reading typed values off the front of the
// input, and a check that aborts (so the fuzzer keeps the input) when an
// invariant breaks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzzsupport {

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool condition, const char* what, const std::string& detail = {}) {
    if (!condition) fail(what, detail);
}

// Consumes bytes from the front of the input; missing bytes read as 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int64_t int64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        int64_t s;
        std::memcpy(&s, &v, sizeof s);
        return s;
    }
    // A value biased towards the interesting small and extreme numbers.
    int64_t position() {
        switch (byte() % 6) {
            case 0: return static_cast<int64_t>(byte()) - 128;
            case 1: return INT64_MAX - byte();
            case 2: return INT64_MIN + byte();
            case 3: return -static_cast<int64_t>(byte()) - 1;
            case 4: return static_cast<int64_t>(byte()) * 1000;
            default: return int64();
        }
    }
    std::string_view rest() {
        std::string_view text(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzsupport
