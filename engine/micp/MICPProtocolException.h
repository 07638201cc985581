#pragma once
// A failure of the local-network discovery protocol above its datagrams.

#include "platform/Exception.h"

#include <string>

namespace micp {

class MICPProtocolException : public platform::Exception {
public:
    explicit MICPProtocolException(std::string message);
    const char* kind() const noexcept override;
};

}  // namespace micp
