#pragma once
// A sequential reader of an FLV file: the 9-byte file header, then one tag
// head after the other, each optionally with a stream of its body. Bodies
// are not parsed; a body left unread (or half read) is passed over by the
// next getNextTagHeader. The reader never writes.
//
// Calling order: getStreamHeader first, then getNextTagHeader until it
// gives none; after each head, getTagBodyStream at most once per tag.
//
// A stream-level failure (malformed or unsupported file, a failing input)
// is kept: every later call raises it again. A bad tag type and calls out
// of order are raised once. The end of the input between two tags is the
// normal end; a cut inside a tag head is logged and also ends the stream.
//
// One reader per input, used by one thread. A body stream it hands out
// shares the reader's input and position count, and stays safe to use (it
// keeps them alive) after the reader is gone.

#include "flv/FlvStreamHeader.h"
#include "flv/FlvTagHeader.h"
#include "platform/InputStream.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace flv {

class FlvStreamReader {
public:
    // NullPointerException "Null FLV input stream" for a null input.
    explicit FlvStreamReader(std::shared_ptr<platform::InputStream> in, bool headersOnly = false);

    const FlvStreamHeader& getStreamHeader();
    // The next tag's head, in reuse when one is given, or null at the end.
    std::shared_ptr<FlvTagHeader> getNextTagHeader(std::shared_ptr<FlvTagHeader> reuse = nullptr);
    // The current tag's whole body (for audio and video starting with the
    // flags byte already in the head).
    std::shared_ptr<platform::InputStream> getTagBodyStream();

    // Bytes consumed so far: header, heads and bodies read, passed over or
    // drained (in headers-only mode the absent bodies too).
    int64_t getPos() const;
    bool isHeadersOnly() const { return headersOnly_; }

    class TagBodyInputStream;

private:
    struct Input {
        std::shared_ptr<platform::InputStream> in;
        int64_t pos = 0;
    };

    [[noreturn]] void fail(std::exception_ptr e);
    void raiseStored() const;
    // Reads until len bytes or the end; the count read. I/O failures pass.
    int32_t readFully(uint8_t* buf, int32_t len);
    void skipInput(int64_t n);

    std::shared_ptr<Input> input_;
    bool headersOnly_;
    std::optional<FlvStreamHeader> streamHeader_;
    std::exception_ptr streamException_;
    int32_t skipBytes_ = -1;
    std::shared_ptr<FlvTagHeader> currentHeader_;
    std::shared_ptr<TagBodyInputStream> tagBodyStream_;
    std::array<uint8_t, 256> tagBodyDrainBuf_{};
    bool eof_ = false;
};

}  // namespace flv
