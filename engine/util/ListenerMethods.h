#pragma once
// How a listener's operations are called by name.
//
// Every listener interface lists its operation names (EVENTS) and supplies a
// static table from those names to its member functions:
//
//     class DownloadListener : public virtual EventListener {
//     public:
//         inline static const std::vector<std::string> EVENTS{"started", "bytesReceived"};
//         virtual void started(const DownloadEvent& e) = 0;
//         virtual void bytesReceived(const ProgressEvent& e) = 0;
//         static const ListenerMethods<DownloadListener>& listenerMethods();
//     };
//
//     const ListenerMethods<DownloadListener>& DownloadListener::listenerMethods() {
//         static const auto table = ListenerMethods<DownloadListener>()
//                                       .add("started", &DownloadListener::started)
//                                       .add("bytesReceived", &DownloadListener::bytesReceived);
//         return table;
//     }
//
// ReflectiveEventDispatch::addListener(source, listener, DownloadListener::EVENTS)
// takes the table of the listener's static type (found through
// L::listenerMethods(), so a class implementing one interface registers as
// itself). A class implementing several interfaces either registers through a
// pointer to each interface, or supplies its own table that merges theirs with
// addAll().
//
// A name may be bound more than once with different event types: the first
// entry whose parameter type accepts the event (the event is that type or
// derives from it) is called. A name without an accepting entry is a
// programming error: the dispatcher reports platform::NoSuchMethodException
// "class=<listener class>,method=<name>" to its exception handler.

#include "util/EventObject.h"

#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace util {

// The table of one listener type with the listener's type erased: operations
// receive the listener as the void* of a pointer to that type.
class ListenerMethodTable {
public:
    struct Method {
        std::string name;
        // Whether the operation's parameter type accepts this event.
        bool (*accepts)(const EventObject&);
        // Calls the operation on the listener (a pointer to the table's type).
        std::function<void(void*, const EventObject&)> call;
    };

    // The first operation named `name` that accepts the event, or null.
    const Method* find(const std::string& name, const EventObject& event) const;

    // Every operation, in the order added.
    const std::deque<Method>& methods() const { return methods_; }

    // The readable name of a type ("util::InvokeEvent").
    static std::string className(const std::type_info& type);

protected:
    ListenerMethodTable() = default;
    ListenerMethodTable(const ListenerMethodTable& other);
    ListenerMethodTable& operator=(const ListenerMethodTable&) = delete;
    ~ListenerMethodTable() = default;

    void addMethod(Method method);

private:
    std::deque<Method> methods_;  // stable addresses for byName_
    std::unordered_map<std::string, std::vector<const Method*>> byName_;
};

template <class L>
class ListenerMethods : public ListenerMethodTable {
public:
    using Listener = L;

    ListenerMethods() = default;
    ListenerMethods(const ListenerMethods&) = default;

    // Binds name to a member of L (or of a base of L) taking one event.
    template <class C, class E>
    ListenerMethods& add(const std::string& name, void (C::*member)(const E&)) {
        static_assert(std::is_base_of_v<C, L>, "the member must belong to the listener type or a base of it");
        static_assert(std::is_base_of_v<EventObject, E>, "the parameter must be an event");
        addMethod(Method{name, &accepts<E>, [member](void* listener, const EventObject& event) {
                             (static_cast<L*>(listener)->*member)(static_cast<const E&>(event));
                         }});
        return *this;
    }

    // Adds every operation of a base's table (for a class that implements
    // several listener interfaces).
    template <class B>
    ListenerMethods& addAll(const ListenerMethods<B>& base) {
        static_assert(std::is_base_of_v<B, L>, "the table must belong to a base of the listener type");
        for (const Method& m : base.methods()) {
            addMethod(Method{m.name, m.accepts, [call = m.call](void* listener, const EventObject& event) {
                                 call(static_cast<B*>(static_cast<L*>(listener)), event);
                             }});
        }
        return *this;
    }

private:
    template <class E>
    static bool accepts(const EventObject& event) {
        return dynamic_cast<const E*>(&event) != nullptr;
    }
};

}  // namespace util
