#pragma once
// An input stream that takes a token from its throttle for every byte it
// delivers. A read takes at most 8192 bytes from the source; bytes beyond the
// tokens granted are pushed back and come first on the next read.

#include "io/BetterFilterInputStream.h"
#include "platform/PushbackInputStream.h"
#include "throttle/Throttle.h"

#include <cstdint>
#include <memory>

namespace throttle {

class ThrottleInputStream : public io::BetterFilterInputStream {
public:
    static constexpr int32_t PUSH_BACK_SIZE = 8192;

    // platform::NullPointerException when either is missing.
    ThrottleInputStream(std::shared_ptr<platform::InputStream> source, std::shared_ptr<Throttle> throttle);

    using io::BetterFilterInputStream::read;
    // Delivers at most as many bytes as tokens were granted. Fails with
    // platform::IllegalStateException "BUG BUG BUG unread too much" should the
    // push-back not fit.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;

private:
    struct Wrapped {};
    ThrottleInputStream(Wrapped, std::shared_ptr<platform::PushbackInputStream> pbis,
                        std::shared_ptr<Throttle> throttle);

    std::shared_ptr<Throttle> throttle_;
    std::shared_ptr<platform::PushbackInputStream> pbis_;
};

}  // namespace throttle
