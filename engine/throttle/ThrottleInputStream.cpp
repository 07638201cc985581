/*
 * Reads first and pays afterwards: the source is read into the caller's buffer, tokens are
 * requested for what arrived, and the unpaid tail goes back into the push-back stream.
 */
#include "throttle/ThrottleInputStream.h"

#include "platform/Exception.h"

#include <algorithm>

namespace throttle {

namespace {
std::shared_ptr<platform::PushbackInputStream> wrap(std::shared_ptr<platform::InputStream> source) {
    if (!source) throw platform::NullPointerException("source is null");
    return std::make_shared<platform::PushbackInputStream>(std::move(source), ThrottleInputStream::PUSH_BACK_SIZE);
}
}  // namespace

ThrottleInputStream::ThrottleInputStream(std::shared_ptr<platform::InputStream> source,
                                         std::shared_ptr<Throttle> throttle)
    : ThrottleInputStream(Wrapped{}, wrap(std::move(source)), std::move(throttle)) {}

// The base class and pbis_ must hold the same push-back stream; bases are initialised first, so
// the base copies the pointer before it is moved.
ThrottleInputStream::ThrottleInputStream(Wrapped, std::shared_ptr<platform::PushbackInputStream> pbis,
                                         std::shared_ptr<Throttle> throttle)
    : io::BetterFilterInputStream(pbis), throttle_(std::move(throttle)), pbis_(std::move(pbis)) {
    if (!throttle_) throw platform::NullPointerException("throttle is null");
}

int32_t ThrottleInputStream::read(uint8_t* buf, int32_t off, int32_t len) {
    // Capping the read at the push-back size means even a nearly whole read can be returned.
    int32_t n = pbis_->read(buf, off, std::min(len, PUSH_BACK_SIZE));
    // End of stream or an empty read costs nothing; asking for 0 tokens would make the loop below
    // spin.
    if (n < 1) return n;
    int64_t granted = 0;
    while (granted == 0) granted = throttle_->getTokens(n);
    if (granted < n) {
        try {
            // With 8192 bytes read and 2000 granted, the 6192 bytes from off + 2000 go back.
            pbis_->unread(buf, off + static_cast<int32_t>(granted), n - static_cast<int32_t>(granted));
        } catch (const platform::IOException&) {
            throw platform::IllegalStateException("BUG BUG BUG unread too much", std::current_exception());
        }
    }
    return static_cast<int32_t>(granted);
}

}  // namespace throttle
