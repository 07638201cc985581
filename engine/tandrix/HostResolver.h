#pragma once
// Name resolution as the vrell DNS probe asks it: does a host name have an
// address? "No such host" is an answer; every other outcome is a failure.

#include <string>

namespace tandrix {

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // True when the name has at least one address, false when the name
    // service says no such host exists. platform::SocketTimeoutException
    // when no answer came in time, platform::InterruptedIOException when the
    // waiting thread was interrupted, platform::IOException for any other
    // failure.
    virtual bool resolves(const std::string& name) = 0;
};

}  // namespace tandrix
