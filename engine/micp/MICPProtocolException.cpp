/*
 * Passes the message on to the base exception and names its own kind.
 */
#include "micp/MICPProtocolException.h"

namespace micp {

MICPProtocolException::MICPProtocolException(std::string message) : platform::Exception(std::move(message)) {}

const char* MICPProtocolException::kind() const noexcept {
    return "MICPProtocolException";
}

}  // namespace micp
