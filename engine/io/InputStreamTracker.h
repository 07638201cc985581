#pragma once
// Counts the open streams that an owner (a download) hands out to readers,
// reports every opening and closing as an AccessEvent to AccessListeners, and
// runs tasks once no stream is open any more.
//
// Each stream given to track() comes back wrapped: a TrackedInputStream
// (which leaves the count on its first close, or when it is dropped unclosed)
// inside an AutoCloseInputStream (which closes it as soon as the reader sees
// the end). Events and close tasks go through the dispatcher in the order the
// count changed, so listeners hear the last accessorClosed before any close
// task runs. Listeners and tasks always run on the dispatch thread.
//
// Locks: a stream's own lock, then the tracker's, then the dispatcher's
// queue. The tracker never closes its dispatcher.
//
// The count lives in a part shared with the tracked streams, so a stream may
// outlive its tracker. Once the tracker is destroyed its streams still close
// their inner streams but fire nothing (the source they would name is gone,
// and its address may already belong to another object), and tasks still
// waiting for the count are discarded. The owner destroys its tracker only
// when no reader closes a stream at the same moment (the event of such a
// close would still ask the source for its text).

#include "io/AccessSource.h"

#include <functional>
#include <memory>

namespace platform {
class InputStream;
}

namespace util {
class InvokeEvent;
class InvokingDispatch;
}  // namespace util

namespace io {

class AccessListener;
class TrackedInputStream;

class InputStreamTracker : public AccessSource {
public:
    using Task = std::function<void()>;

    // Events name the tracker itself as their source.
    // platform::NullPointerException for a missing dispatcher.
    explicit InputStreamTracker(std::shared_ptr<util::InvokingDispatch> dispatch);
    // Events name `source` (the tracker itself when it is null); the source
    // must outlive the tracker.
    InputStreamTracker(std::shared_ptr<util::InvokingDispatch> dispatch, const AccessSource* source);
    ~InputStreamTracker() override;
    InputStreamTracker(const InputStreamTracker&) = delete;
    InputStreamTracker& operator=(const InputStreamTracker&) = delete;

    // Counts the stream open, fires accessorOpened and returns the wrapped
    // stream. platform::NullPointerException for a missing stream; a
    // dispatcher that was closed fails with its platform::IllegalStateException
    // (the stream is then counted closed again when the wrapper is dropped).
    std::shared_ptr<platform::InputStream> track(std::shared_ptr<platform::InputStream> in);

    bool hasOpenStreams() const;
    int32_t getStreamCount() const;

    // Registers or removes the listener for the event source under every name
    // of AccessListener::EVENTS; the dispatcher refuses a second registration
    // ("Listener already added") and an unknown listener ("Listener not registered.").
    void addAccessListener(const std::shared_ptr<AccessListener>& listener);
    void removeAccessListener(const std::shared_ptr<AccessListener>& listener);

    // Runs the task on the dispatch thread once no stream is open: at once
    // (behind the events queued so far) when none is, otherwise after the
    // accessorClosed of the last one. Tasks run in the order given.
    void invokeWhenClosed(Task task);
    // The event's source must be this tracker's dispatcher
    // (platform::IllegalArgumentException "InvokingDispatch should be the
    // InvokeEvent's source"); checked here rather than when the last stream
    // closes, so the error reaches the caller and not an unrelated reader.
    void invokeWhenClosed(std::shared_ptr<const util::InvokeEvent> event);

    // Returns once no stream is open and everything fired before that moment
    // (the last accessorClosed included) has been delivered. Fails with
    // platform::InterruptedException when the caller is interrupted (the wait
    // stays queued and later runs without effect), with
    // platform::IllegalStateException on the dispatch thread (the wait could
    // never end there) and when the dispatcher cannot run the wait (closed,
    // or it dropped the task).
    void waitForClosed();

    const AccessSource* getEventSource() const;
    const std::shared_ptr<util::InvokingDispatch>& getDispatch() const;

private:
    friend class TrackedInputStream;
    class Core;

    // The count change of a tracked stream's first close (see TrackedInputStream).
    static void removeStream(Core& core, const TrackedInputStream& stream);

    std::shared_ptr<Core> core_;
};

}  // namespace io
