#pragma once

#include "platform/InputStream.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Lines of a US-ASCII stream, read a byte at a time so that nothing past the
// line asked for is taken from the stream (but for the one byte after a lone
// CR, which the reader keeps for the next line). A line may end in CR LF, LF
// or a lone CR; bytes of 0x80 and more are not US-ASCII and become U+FFFD.
class AsciiLineReader {
public:
    explicit AsciiLineReader(InputStream& in) : in_(in) {}

    // The next line without its end; none at the end of the stream. A last
    // line without an end is still a line.
    std::optional<std::string> readLine() {
        std::string line;
        bool any = false;
        for (;;) {
            const int32_t b = nextByte();
            if (b < 0) {
                if (!any) return std::nullopt;
                return line;
            }
            any = true;
            if (b == '\n') return line;
            if (b == '\r') {
                const int32_t after = nextByte();
                if (after >= 0 && after != '\n') pending_ = after;
                return line;
            }
            if (b < 0x80)
                line += static_cast<char>(b);
            else
                line += "\xEF\xBF\xBD";
        }
    }

private:
    int32_t nextByte() {
        if (pending_ >= 0) {
            const int32_t b = pending_;
            pending_ = -1;
            return b;
        }
        if (eof_) return -1;
        const int32_t b = in_.read();
        if (b < 0) eof_ = true;
        return b;
    }

    InputStream& in_;
    int32_t pending_ = -1;
    bool eof_ = false;
};

}  // namespace platform
