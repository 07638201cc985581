#pragma once
// The marker base of every listener interface. Interfaces derive from it
// virtually, so a class that implements several of them is one EventListener
// and converts to it without ambiguity. See ListenerMethods for how a
// dispatcher calls a listener's operations by name.

namespace util {

class EventListener {
public:
    virtual ~EventListener() = default;

protected:
    EventListener() = default;
    EventListener(const EventListener&) = default;
    EventListener& operator=(const EventListener&) = default;
};

}  // namespace util
