#pragma once
// Receives the discovery messages a communicator lets through, on the
// communicator's event bus thread (so one listener's operations never run at
// the same time).

#include "micp/MicpEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace micp {

class MicpListener : public virtual util::EventListener {
public:
    // The names listeners are registered and events fired under.
    inline static const std::vector<std::string> METHODS{"unicastQueryReceived", "unicastReplyReceived",
                                                         "multicastQueryReceived", "multicastReplyReceived"};

    virtual void multicastQueryReceived(const MicpEvent& e) = 0;
    virtual void multicastReplyReceived(const MicpEvent& e) = 0;
    virtual void unicastQueryReceived(const MicpEvent& e) = 0;
    virtual void unicastReplyReceived(const MicpEvent& e) = 0;

    static const util::ListenerMethods<MicpListener>& listenerMethods();
};

}  // namespace micp
