#pragma once
// The bytes of `first` followed by the bytes of `second`. Both streams belong
// to the joined stream: closing it closes both.

#include "io/BetterFilterInputStream.h"

#include <memory>

namespace io {

class JoiningInputStream : public BetterFilterInputStream {
public:
    // platform::NullPointerException when either stream is missing.
    JoiningInputStream(std::shared_ptr<platform::InputStream> first,
                       std::shared_ptr<platform::InputStream> second);

    using BetterFilterInputStream::read;
    // Reads the stream in use; the first end of `first` switches to `second`
    // within the same call.
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    // Closes first, then second; second is closed even when closing first
    // fails, and that failure is raised afterwards.
    void close() override;
    // skip and available act on the stream in use and never switch.

private:
    std::shared_ptr<platform::InputStream> first_;
    std::shared_ptr<platform::InputStream> second_;
    bool onSecond_ = false;
};

}  // namespace io
