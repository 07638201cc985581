#pragma once
// A received datagram is not a well-formed discovery message.

#include "platform/Exception.h"

#include <string>

namespace icp {

class ICPProtocolException : public platform::Exception {
public:
    explicit ICPProtocolException(std::string message) : platform::Exception(std::move(message)) {}
    const char* kind() const noexcept override { return "ICPProtocolException"; }
};

}  // namespace icp
