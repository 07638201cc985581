#pragma once
// Receives the exceptions that listeners raise on a dispatcher's thread
// (ReflectiveEventDispatch::setExceptionHandler).

#include "util/EventListener.h"
#include "util/ExceptionEvent.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace util {

class ExceptionHandler : public virtual EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"handleException"};

    virtual void handleException(const ExceptionEvent& event) = 0;

    static const ListenerMethods<ExceptionHandler>& listenerMethods();
};

}  // namespace util
