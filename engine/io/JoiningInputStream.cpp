/*
 * Reads one stream to its end and carries on with the other by swapping the base's in_, while
 * first_ and second_ keep both for close.
 */
#include "io/JoiningInputStream.h"

#include "platform/Exception.h"

#include <exception>

namespace io {

JoiningInputStream::JoiningInputStream(std::shared_ptr<platform::InputStream> first,
                                       std::shared_ptr<platform::InputStream> second)
    : BetterFilterInputStream(first), first_(std::move(first)), second_(std::move(second)) {
    if (!second_) throw platform::NullPointerException("second");
}

int32_t JoiningInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    int32_t rc = in_->read(b, off, len);
    // Returning this -1 would end the joined stream early; onSecond_ makes the next -1 final.
    if (rc == -1 && !onSecond_) {
        onSecond_ = true;
        in_ = second_;
        return in_->read(b, off, len);
    }
    return rc;
}

void JoiningInputStream::close() {
    std::exception_ptr firstError;
    try {
        first_->close();
    } catch (...) {
        firstError = std::current_exception();
    }
    // If this throws too, its error replaces the first.
    second_->close();
    if (firstError) std::rethrow_exception(firstError);
}

}  // namespace io
