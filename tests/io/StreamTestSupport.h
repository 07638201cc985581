#pragma once
// Small input streams for the stream helper tests.

#include "io/BetterFilterInputStream.h"
#include "io/FileRegionSource.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "util/Range.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace util {
// Readable test failures.
inline void PrintTo(const Range& range, std::ostream* os) { *os << range.toString(); }
}  // namespace util

namespace streamtest {

// Passes bytes on but not file regions, as a pacing stream does.
class PlainFilter : public io::BetterFilterInputStream {
public:
    explicit PlainFilter(std::shared_ptr<platform::InputStream> in) : BetterFilterInputStream(std::move(in)) {}
};

// The bytes a region names, read through its own descriptor.
inline std::string regionBytes(const io::FileRegionSource::Region& region) {
    std::string out(static_cast<size_t>(region.length()), '\0');
    const ssize_t n = ::pread(region.fd(), out.data(), out.size(), region.offset());
    return n < 0 ? std::string("<read failed>") : out.substr(0, static_cast<size_t>(n));
}

// Bytes in memory that count their closes and can fail them.
class TrackingStream : public platform::ByteArrayInputStream {
public:
    explicit TrackingStream(std::string_view bytes) : ByteArrayInputStream(bytes) {}
    void close() override {
        ++closes;
        if (failClose) throw platform::IOException("close failed");
    }
    int closes = 0;
    bool failClose = false;
};

// Answers each read with the next scripted count, filling that many 'x'
// bytes; -1 once the script is used up.
class ScriptedStream : public platform::InputStream {
public:
    explicit ScriptedStream(std::deque<int32_t> results) : results_(std::move(results)) {}
    using platform::InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (results_.empty()) return -1;
        int32_t rc = results_.front();
        results_.pop_front();
        // A count beyond len is a lie the tests tell; only len bytes are touched.
        if (rc > 0) std::memset(buf + off, 'x', static_cast<size_t>(std::min(rc, len)));
        return rc;
    }

private:
    std::deque<int32_t> results_;
};

// Bytes in memory without mark support.
class PlainStream : public platform::ByteArrayInputStream {
public:
    using ByteArrayInputStream::ByteArrayInputStream;
    bool markSupported() override { return false; }
    void mark(int32_t) override {}
    void reset() override { throw platform::IOException("mark/reset not supported"); }
};

inline std::shared_ptr<platform::InputStream> bytes(std::string_view text) {
    return std::make_shared<platform::ByteArrayInputStream>(text);
}

// Everything up to the end, in reads of `chunk` bytes.
inline std::string readAll(platform::InputStream& in, int32_t chunk = 4) {
    std::string out;
    std::string buf(static_cast<size_t>(chunk), '\0');
    for (;;) {
        int32_t n = in.read(reinterpret_cast<uint8_t*>(buf.data()), 0, chunk);
        if (n < 0) return out;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace streamtest
