#pragma once
// Hears the opening and closing of the accessors of an AccessSource. Calls
// arrive on the dispatch thread of the tracker that counts them, in the order
// the openings and closings happened.

#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace io {

class AccessEvent;

class AccessListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"accessorOpened", "accessorClosed"};

    virtual void accessorOpened(const AccessEvent& e) = 0;
    virtual void accessorClosed(const AccessEvent& e) = 0;

    static const util::ListenerMethods<AccessListener>& listenerMethods();
};

}  // namespace io
