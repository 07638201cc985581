#pragma once
// The base of every event: it holds the event's source.
//
// The source is held as its address only. It is the key under which listeners
// register with a ReflectiveEventDispatch, so a producer registers and fires
// with the same pointer (the same static type when multiple inheritance could
// shift it). Events that let their listeners reach the source carry it typed,
// and owned, in their own fields.
//
// Events derive from this class non-virtually (the listener tables cast the
// event back to the operation's parameter type with static_cast).

#include <string>

namespace util {

class EventObject {
public:
    // Fails with platform::IllegalArgumentException "null source".
    explicit EventObject(const void* source);
    virtual ~EventObject() = default;

    const void* getSource() const { return source_; }

    // "<class>[source=<address>]"; used in the dispatcher's messages.
    virtual std::string toString() const;

    // Called by a dispatcher that drops the event without calling any
    // listener: nobody was registered for its source and name when it came
    // up, or the dispatcher ended before reaching it. An event that someone
    // waits on wakes the waiter here. Runs on the dispatch thread without the
    // dispatcher's lock; must not throw.
    virtual void notDelivered() const noexcept {}

private:
    const void* source_;
};

}  // namespace util
