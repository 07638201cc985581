#pragma once
// Base of the engine's filter input streams. Every operation goes to the inner
// stream, except the one-byte read, which is built on this object's own array
// read: a subclass that limits or watches the array read (a range, a throttle,
// a counter) thereby limits or watches single bytes too.

#include "platform/InputStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace io {

class BetterFilterInputStream : public platform::InputStream {
public:
    using platform::InputStream::read;

    // One byte through the array read of this object (see readOneByte).
    int32_t read() override;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;
    void reset() override;
    bool markSupported() override;
    void mark(int32_t readLimit) override;
    // Closes the inner stream.
    void close() override;
    int32_t available() override;

    const std::shared_ptr<platform::InputStream>& getIn() const { return in_; }

    // Reads one byte through stream's array read: 0 to 255, or -1 at the end.
    // A source that answers a one-byte read with 0 bytes breaks the stream
    // contract; that is survivable, so it is reported on the error output and
    // the read is retried. More than one byte is a fault that could have
    // overwritten memory: platform::IllegalStateException.
    // sourceText names the source in both messages.
    static int32_t readOneByte(platform::InputStream& stream,
                               const std::function<std::string()>& sourceText);

    // Identifying text of a stream for messages: its type and address.
    static std::string describe(const platform::InputStream& stream);

protected:
    // platform::NullPointerException when in is empty.
    explicit BetterFilterInputStream(std::shared_ptr<platform::InputStream> in);

    std::shared_ptr<platform::InputStream> in_;
};

}  // namespace io
