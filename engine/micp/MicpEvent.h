#pragma once
// A discovery message that a communicator received and let through. The
// source is that communicator, held so that a listener can answer through it.

#include "icp/ICPMessage.h"
#include "micp/MicpSource.h"
#include "util/EventObject.h"

#include <memory>
#include <string>

namespace micp {

class MicpEvent : public util::EventObject {
public:
    // Fails with platform::NullPointerException for a null source or message.
    MicpEvent(std::shared_ptr<MicpSource> source, std::shared_ptr<const icp::ICPMessage> message);

    const std::shared_ptr<MicpSource>& getMicpSource() const { return micpSource_; }
    const std::shared_ptr<const icp::ICPMessage>& getMessage() const { return message_; }

    // "MicpEvent[src='<source>',message='<message>']"
    std::string toString() const override;

private:
    std::shared_ptr<MicpSource> micpSource_;
    std::shared_ptr<const icp::ICPMessage> message_;
};

}  // namespace micp
