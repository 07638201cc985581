#pragma once
// The discovery communicator as its listeners and events see it.

#include "icp/ICPMessage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace micp {

class MicpListener;

class MicpSource {
public:
    virtual ~MicpSource() = default;

    // Registers the listener for all four operations; a listener already
    // registered fails with platform::IllegalStateException "Listener already added".
    virtual void addMicpListener(const std::shared_ptr<MicpListener>& listener) = 0;
    virtual void removeMicpListener(const std::shared_ptr<MicpListener>& listener) = 0;
    // The unicast port; the one actually bound once started.
    virtual int32_t getUnicastPort() const = 0;
    // One datagram to address:port from the unicast socket; I/O errors reach the caller.
    virtual void sendIcpMessage(const icp::ICPMessage& message, const icp::ICPMessage::Address& address,
                                int32_t port) = 0;
    // One datagram to the group through every multicast socket.
    virtual void sendMicpMessage(const icp::ICPMessage& message) = 0;
    // For log lines.
    virtual std::string toString() const = 0;

protected:
    MicpSource() = default;
};

}  // namespace micp
