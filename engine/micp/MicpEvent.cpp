/*
 * Builds the event that hands one received message to listeners, and its text form.
 */
#include "micp/MicpEvent.h"

#include "platform/Exception.h"

namespace micp {

namespace {
const void* checkedSource(const std::shared_ptr<MicpSource>& source) {
    if (!source) throw platform::NullPointerException("source");
    return source.get();
}
}  // namespace

// The source check sits in the base initializer because that runs first; micpSource_ takes the
// pointer over only afterwards.
MicpEvent::MicpEvent(std::shared_ptr<MicpSource> source, std::shared_ptr<const icp::ICPMessage> message)
    : util::EventObject(checkedSource(source)), micpSource_(std::move(source)), message_(std::move(message)) {
    if (!message_) throw platform::NullPointerException("message");
}

std::string MicpEvent::toString() const {
    return "MicpEvent[src='" + micpSource_->toString() + "',message='" + message_->toString() + "']";
}

}  // namespace micp
