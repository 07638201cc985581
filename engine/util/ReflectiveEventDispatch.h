#pragma once
// The engine's event bus. A producer hands an event and the name of a listener
// operation to fire() and returns at once; the dispatcher's own thread
// ("Reflective Dispatch#<n>", a daemon) later calls that operation with the
// event on every listener registered for the event's source under that name.
// Producers never run listener code and never wait for listeners.
//
// Events are delivered one at a time in the order their fire() calls took the
// dispatcher's lock; all listeners of one event are called before the next
// event is taken, in the order they registered. The listener list is copied
// when the event is taken from the queue, so a listener may fire further
// events (queued behind) and change registrations (effective from the next
// event). Listeners are never called with the dispatcher's lock held.
//
// Operations are bound by name through each listener interface's table (see
// ListenerMethods.h). An unknown name, or an exception a listener throws, is
// handed to the exception handler as an ExceptionEvent, or written to the
// error output without one; delivery goes on with the next listener.
//
// Listeners are compared by identity: the same object through the same
// ownership (shared_ptr owner and address), which the registration holds, so
// a registered listener's address is never reused while it is registered.
// Registrations hold their listeners (shared).
//
// Sources are keys, never held. A source passed as a shared_ptr is watched
// without being kept: once it is gone its registrations are dropped, so a new
// object that happens to get the same address never receives events through
// them (events for it are not delivered). A source passed as a plain pointer
// is keyed by its address alone; such a source removes its registrations
// (removeListeners) before it goes away.
//
// Destroying a dispatcher delivers what is queued and ends its thread, like
// close(), but is also allowed on the dispatch thread itself (then without
// waiting; the thread ends after the queued events). A subclass whose own
// members take part in deliveries closes the dispatcher in its own destructor.

#include "platform/Exception.h"
#include "util/EventListener.h"
#include "util/EventObject.h"
#include "util/ExceptionHandler.h"
#include "util/ListenerMethods.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {
class Thread;
}

namespace util {

class ReflectiveEventDispatch {
public:
    static constexpr int32_t VIRGIN = 0;
    static constexpr int32_t RUNNING = 1;
    static constexpr int32_t SHUTTING_DOWN = 2;
    static constexpr int32_t DONE = 3;
    // A timed delivery (every 1000th) that takes longer, in ms, is logged at debug level.
    static constexpr int32_t DEFAULT_WARNING_TIME = 50;

    ReflectiveEventDispatch();
    // With the clock (ms) that times deliveries; for tests.
    explicit ReflectiveEventDispatch(std::function<int64_t()> clockMillis);
    virtual ~ReflectiveEventDispatch();
    ReflectiveEventDispatch(const ReflectiveEventDispatch&) = delete;
    ReflectiveEventDispatch& operator=(const ReflectiveEventDispatch&) = delete;

    // Registers the listener for the source under each name, through the table
    // of L (L::listenerMethods()). A listener already registered for a name
    // fails with platform::IllegalStateException "Listener already added"; the
    // names before it stay registered. Allowed in every state.
    template <class L>
    void addListener(const void* source, const std::shared_ptr<L>& listener, const std::vector<std::string>& methodNames) {
        static_assert(std::is_base_of_v<EventListener, L>, "listeners derive from EventListener");
        using Table = std::remove_cvref_t<decltype(L::listenerMethods())>;
        using Interface = typename Table::Listener;
        if (!listener) throw platform::NullPointerException("listener");
        std::shared_ptr<Interface> typed = listener;
        Registration r{typed, identityOf(listener), static_cast<void*>(typed.get()), &L::listenerMethods()};
        addRegistration(SourceKey{source, {}}, std::move(r), methodNames);
    }
    template <class L>
    void addListener(const void* source, const std::shared_ptr<L>& listener, const std::string& methodName) {
        addListener(source, listener, std::vector<std::string>{methodName});
    }
    // The same for a source watched through its ownership (see above). The
    // events of such a source carry source.get() (as a const void*, the same
    // pointer) as their source.
    template <class S, class L>
    void addListener(const std::shared_ptr<S>& source, const std::shared_ptr<L>& listener,
                     const std::vector<std::string>& methodNames) {
        static_assert(std::is_base_of_v<EventListener, L>, "listeners derive from EventListener");
        using Table = std::remove_cvref_t<decltype(L::listenerMethods())>;
        using Interface = typename Table::Listener;
        if (!source) throw platform::NullPointerException("source");
        if (!listener) throw platform::NullPointerException("listener");
        std::shared_ptr<Interface> typed = listener;
        Registration r{typed, identityOf(listener), static_cast<void*>(typed.get()), &L::listenerMethods()};
        addRegistration(SourceKey{static_cast<const void*>(source.get()), source}, std::move(r), methodNames);
    }
    template <class S, class L>
    void addListener(const std::shared_ptr<S>& source, const std::shared_ptr<L>& listener,
                     const std::string& methodName) {
        addListener(source, listener, std::vector<std::string>{methodName});
    }

    // Unregisters the listener under each name; fails with
    // platform::IllegalArgumentException "Listener not registered." for a
    // source, name or listener that is not registered (names before it stay
    // removed).
    template <class L>
    void removeListener(const void* source, const std::shared_ptr<L>& listener, const std::vector<std::string>& methodNames) {
        static_assert(std::is_base_of_v<EventListener, L>, "listeners derive from EventListener");
        if (!listener) throw platform::NullPointerException("listener");
        removeRegistration(source, identityOf(listener), methodNames);
    }
    template <class L>
    void removeListener(const void* source, const std::shared_ptr<L>& listener, const std::string& methodName) {
        removeListener(source, listener, std::vector<std::string>{methodName});
    }
    template <class S, class L>
    void removeListener(const std::shared_ptr<S>& source, const std::shared_ptr<L>& listener,
                        const std::vector<std::string>& methodNames) {
        removeListener(static_cast<const void*>(source.get()), listener, methodNames);
    }
    template <class S, class L>
    void removeListener(const std::shared_ptr<S>& source, const std::shared_ptr<L>& listener,
                        const std::string& methodName) {
        removeListener(static_cast<const void*>(source.get()), listener, std::vector<std::string>{methodName});
    }

    // Whether any listener is registered for the source under the name, so
    // that a producer may skip building an event nobody would hear.
    bool hasListeners(const void* source, const std::string& methodName) const;

    // Drops every registration of the source.
    void removeListeners(const void* source);
    template <class S>
    void removeListeners(const std::shared_ptr<S>& source) {
        removeListeners(static_cast<const void*>(source.get()));
    }

    // Queues one delivery and returns at once. After close() fails with
    // platform::IllegalStateException "Events can not be fired after close()
    // is called. event=<event>,method=<name>"; once the thread has ended with
    // "Dispatch already shut down, events may not be fired. event=<event>,method=<name>".
    void fire(std::shared_ptr<const EventObject> event, const std::string& methodName);
    // Queues a delivery of progress: an event that only reports how far
    // something has come, which no listener must hear at once. It keeps its
    // place among the other events, but it does not wake the dispatch
    // thread while that thread lingers after a burst that held progress: the
    // linger ends within the progress delay (by the dispatcher's clock), and
    // any plain fire ends it at once. With a steady flow of progress the
    // thread thus wakes about once per delay, not once per event. A progress
    // event that finds the thread waiting without lingering (nothing flowed
    // for a delay) wakes it. A delay of 0 (the default) makes this a plain
    // fire. Fails as fire does.
    void fireProgress(std::shared_ptr<const EventObject> event, const std::string& methodName);
    // One event of a group for fireAll: what fire or, with progress set,
    // fireProgress would queue.
    struct Firing {
        std::shared_ptr<const EventObject> event;
        std::string methodName;
        bool progress = false;
    };
    // Queues the events one after the other in one step: a producer that has
    // several to report at once (the last bytes of a body and its end) wakes
    // a sleeping dispatch thread once for them all, where one fire after the
    // other could wake it for the first and again for the rest. Fails as
    // fire does, naming the first event; nothing of the group is queued then.
    // The events are moved out of the group.
    void fireAll(std::span<Firing> firings);
    // The longest a progress event waits for the thread, in ms; negative
    // values fail with platform::IllegalArgumentException. Allowed in every
    // state; a linger already begun ends as it was set.
    void setProgressDelay(int64_t millis);
    int64_t getProgressDelay() const;
    // Whether the dispatch thread lingers for progress now; for tests.
    bool isLingering() const;

    // Delivers everything queued so far, then ends the thread, and waits for
    // that. Fails with platform::IllegalStateException "Already closed" the
    // second time, and "close() cannot be called from the event dispatch
    // thread." on the dispatch thread. Interruptions of the wait are logged and
    // ignored.
    void close();

    // Only before the first event (platform::IllegalStateException
    // "ExceptionHandler must be set before first event is fired.").
    void setExceptionHandler(std::shared_ptr<ExceptionHandler> handler);

    // 1 lowest, 5 normal, 10 highest; anything else fails with
    // platform::IllegalArgumentException. Recorded only: the platform's threads
    // all run at the same priority.
    void setPriority(int32_t priority);
    int32_t getPriority() const;

    int32_t getState() const;
    // True only in RUNNING.
    bool isRunning() const;
    std::shared_ptr<platform::Thread> getThread() const;
    bool isDispatchThread() const;

    // Deliveries made so far (each listener call counts); for tests and statistics.
    int64_t getDeliveryCount() const;
    // Waits of the dispatch thread that ended (woken or timed out) so far.
    int64_t getWakeUpCount() const;

protected:
    // Moves the state forward: the same state does nothing, a lower one fails
    // with platform::IllegalStateException "State changes must be strictly
    // increasing.", an unknown one with platform::IllegalArgumentException
    // "Illegal state: <value>".
    void setState(int32_t newState);

    // Drops every registration except those of the source `keep`.
    void removeListenersExcept(const void* keep);

    // Hands an exception raised on the dispatch thread to the handler, or
    // writes it to the error output; `where` names the call that raised it.
    void reportException(const std::exception_ptr& exception, const std::string& where);

private:
    // One listener registered through the table of its interface.
    struct Registration {
        std::shared_ptr<EventListener> listener;
        std::shared_ptr<const void> identity;  // the listener's owner and complete object
        void* target;                          // the listener as the table's type
        const ListenerMethodTable* table;
    };
    // A source as registered: its address, and its owner when it is watched.
    struct SourceKey {
        const void* address;
        std::weak_ptr<const void> owner;
    };

    template <class L>
    static std::shared_ptr<const void> identityOf(const std::shared_ptr<L>& listener) {
        return std::shared_ptr<const void>(listener, dynamic_cast<const void*>(listener.get()));
    }

    void push(Firing* firings, size_t count);
    void addRegistration(const SourceKey& source, Registration registration, const std::vector<std::string>& names);
    void removeRegistration(const void* source, const std::shared_ptr<const void>& identity,
                            const std::vector<std::string>& names);

    class Core;
    // Shared with the dispatch thread, which may outlive this object by the
    // events still queued.
    std::shared_ptr<Core> core_;
    std::shared_ptr<platform::Thread> thread_;
};

}  // namespace util
