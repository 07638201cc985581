#pragma once
// A sequential reader over a Raf, from position 0. Each read is one
// positional read of the file at this stream's own position, so several
// streams can read one file at once (the file's io lock serialises them), and
// a read blocks wherever the file blocks (a committed-bytes file waits for
// the bytes). The file is not owned: closing the stream leaves it open.
//
// A stream told the file's complete length (every byte below it is written
// and final) offers the rest of the file as a file region of its own.

#include "io/FileRegionSource.h"
#include "io/Raf.h"
#include "platform/InputStream.h"

#include <cstdint>
#include <memory>
#include <string>

namespace io {

class RafInputStream : public platform::InputStream, public FileRegionSource {
public:
    // platform::NullPointerException when raf is missing.
    // completeLength: the length of the file when all its bytes are final,
    // else -1.
    explicit RafInputStream(std::shared_ptr<Raf> raf, int64_t completeLength = -1);

    using platform::InputStream::read;
    // The file's seekAndRead at the stream's position, returned as the file
    // gave it. platform::IOException("InputStream already closed") after close.
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    // Through the array read; a file that answers with 0 bytes is reported
    // and asked again (see BetterFilterInputStream::readOneByte).
    int32_t read() override;
    // Moves the position by n (when n > 0) without looking at the file's
    // length: skipping past the end makes the next read report the end.
    int64_t skip(int64_t n) override;
    // Drops the file; does not close it.
    void close() override;

    // The file from the position to the complete length through a descriptor
    // of its own; none without a complete length, or when the file on disk
    // is shorter or cannot be opened.
    std::optional<Region> takeFileRegion() override;

    int64_t getPos() const { return pos_; }
    // The file read; null after close.
    const std::shared_ptr<Raf>& getRaf() const { return raf_; }

private:
    void checkOpen() const;

    std::shared_ptr<Raf> raf_;
    int64_t pos_ = 0;
    const int64_t completeLength_;
};

}  // namespace io
