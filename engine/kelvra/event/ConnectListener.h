#pragma once
// Hears the connections of range requests: a source's response headers
// arrived (connected), or the connection failed, was abandoned (canceled) or
// took too long (stalled).
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/ConnectEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class ConnectListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"connected", "connectFailed", "connectCanceled",
                                                        "connectStalled"};

    virtual void connected(const ConnectEvent& e) = 0;
    virtual void connectFailed(const ConnectEvent& e) = 0;
    virtual void connectCanceled(const ConnectEvent& e) = 0;
    virtual void connectStalled(const ConnectEvent& e) = 0;

    static const util::ListenerMethods<ConnectListener>& listenerMethods();
};

}  // namespace kelvra::event
