/*
 * Builds the three forms of the event: bare, with a range, or with an error. The last two delegate
 * to the bare form and then fill in one field, so no constructor sets both, and the field left
 * unset prints as "null".
 */
#include "kelvra/event/VerificationEvent.h"

#include "kelvra/event/EventText.h"

#include <utility>

namespace kelvra::event {

VerificationEvent::VerificationEvent(std::shared_ptr<VerificationSource> source)
    : util::EventObject(EventSource::identityOf(source.get())), source_(std::move(source)) {}

VerificationEvent::VerificationEvent(std::shared_ptr<VerificationSource> source, util::Range r)
    : VerificationEvent(std::move(source)) {
    r_ = r;
}

VerificationEvent::VerificationEvent(std::shared_ptr<VerificationSource> source, std::exception_ptr t)
    : VerificationEvent(std::move(source)) {
    t_ = std::move(t);
}

std::string VerificationEvent::toString() const {
    return "VerificationEvent[source=" + eventtext::of(source_.get()) + ",range=" + eventtext::of(r_) +
           ",error=" + eventtext::of(t_) + "]";
}

}  // namespace kelvra::event
