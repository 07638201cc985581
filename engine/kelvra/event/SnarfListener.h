#pragma once
// Hears the reading of range bodies: a piece of a body was read (the event
// carries the range read), or the read completed, failed, was canceled or
// stalled.
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/SnarfEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class SnarfListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"bytesSnarfed", "snarfCompleted", "snarfFailed",
                                                        "snarfCanceled", "snarfStalled"};

    virtual void bytesSnarfed(const SnarfEvent& e) = 0;
    virtual void snarfCompleted(const SnarfEvent& e) = 0;
    virtual void snarfFailed(const SnarfEvent& e) = 0;
    virtual void snarfCanceled(const SnarfEvent& e) = 0;
    virtual void snarfStalled(const SnarfEvent& e) = 0;

    static const util::ListenerMethods<SnarfListener>& listenerMethods();
};

}  // namespace kelvra::event
