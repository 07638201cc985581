#pragma once
// DIME records built in tests, byte for byte: the 12-byte header, then the
// options, identifier, type and data, each padded to four bytes.

// Tests name only the fields a case sets (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dimedoc {

inline void put(std::vector<uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void pad(std::vector<uint8_t>& out, size_t length) { out.insert(out.end(), (4 - length % 4) % 4, 0); }

struct Record {
    bool first = false;
    bool last = false;
    bool chunked = false;
    int tnf = 1;
    std::string id;
    std::string type;
    std::string data;
    std::string options;
    int version = 1;
};

inline std::vector<uint8_t> record(const Record& r) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>((r.version << 3) | (r.first ? 4 : 0) | (r.last ? 2 : 0) | (r.chunked ? 1 : 0)));
    out.push_back(static_cast<uint8_t>(r.tnf << 4));
    auto u16 = [&](size_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    u16(r.options.size());
    u16(r.id.size());
    u16(r.type.size());
    const uint32_t length = static_cast<uint32_t>(r.data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    put(out, r.options);
    pad(out, r.options.size());
    put(out, r.id);
    pad(out, r.id.size());
    put(out, r.type);
    pad(out, r.type.size());
    put(out, r.data);
    pad(out, r.data.size());
    return out;
}

}  // namespace dimedoc
