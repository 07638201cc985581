#pragma once
// The event queue of a download: an invoking dispatcher with typed
// registration and fire operations for the engine's listener kinds.
//
// Every fire operation only queues the event under the name of its listener
// operation and returns; the dispatch thread later calls that operation on
// each listener registered for the event's source, one event at a time in
// firing order, without the dispatcher's lock held. The same thread runs the
// tasks posted with invokeLater and invokeAndWait, which is how a download's
// engine stays on one thread.
//
// Sources are keyed by their identity (event::EventSource), so a source that
// is several kinds of source is one key, whichever marker it is passed as.
// Register through the typed operations here rather than the base's
// addListener, which takes the key as given. Registrations hold their
// listeners; they never hold the source, so a source that goes away before
// its registrations do removes them (removeAllListeners).
//
// close() also drops every registration (but the dispatcher's own, for its
// tasks) once the queued events are delivered, so that listeners which hold the
// dispatch do not keep it, and themselves, alive. After close() every fire fails: "Events can not be fired after close() is
// called. event=<event>,method=<name>" while the queued events are still
// being delivered, "Dispatch already shut down, events may not be fired.
// event=<event>,method=<name>" once the thread has ended (both
// platform::IllegalStateException). close() on the dispatch thread fails with
// "close() cannot be called from the event dispatch thread.", a second
// close() with "Already closed".
//
// Progress (the later bytesSnarfed of a body, all of them for a bounded
// request, bytesReceived, and the connected of a request its engine need not
// act on at once) may be fired as such (fire...Progress): it then waits up
// to DEFAULT_PROGRESS_DELAY ms for the dispatch thread, so that a download's
// many bodies wake that thread about once per delay rather than once per
// batch of bytes (see ReflectiveEventDispatch::fireProgress). Every other
// event wakes it at once, and takes the progress queued before it along, in
// order.
//
// setPriority keeps the priority (1 to 10, 5 normal); threads of this
// platform all run at one priority, so it is not applied to the thread.

#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "kelvra/event/MetadataDiscoveryListener.h"
#include "kelvra/event/MetadataDiscoverySource.h"
#include "kelvra/event/PropertyChangeEvent.h"
#include "kelvra/event/PropertyChangeListener.h"
#include "kelvra/event/PropertyChangeSource.h"
#include "kelvra/event/ScheduleEvent.h"
#include "kelvra/event/ScheduleListener.h"
#include "kelvra/event/ScheduleSource.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/event/SnarfListener.h"
#include "kelvra/event/SnarfSource.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/event/VerificationListener.h"
#include "kelvra/event/VerificationSource.h"
#include "util/InvokingDispatch.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvra {

class KelvraDispatch : public util::InvokingDispatch {
public:
    // The longest progress waits for the dispatch thread, in ms: below the
    // 50 ms between two byte batches of one body, so that no body's batch
    // waits for the next, and short beside every time-out that reads
    // progress (stall checks, bottleneck checks, the one-second rate
    // cache). Long enough that the batches of a download's many bodies,
    // spread over those 50 ms, are taken many per wake-up.
    static constexpr int64_t DEFAULT_PROGRESS_DELAY = 40;

    KelvraDispatch();
    ~KelvraDispatch() override = default;

    // Each add registers the listener for the source under every name of its
    // kind's EVENTS (platform::IllegalStateException "Listener already added"
    // when it already is); each remove unregisters it under every name
    // (platform::IllegalArgumentException "Listener not registered." when it is
    // not registered for the source under one of them). A null listener fails
    // with platform::NullPointerException. Allowed in every state.
    void addDownloadListener(const event::DownloadSource& source,
                             const std::shared_ptr<event::DownloadListener>& listener);
    void removeDownloadListener(const event::DownloadSource& source,
                                const std::shared_ptr<event::DownloadListener>& listener);
    // The same for the named operations of the kind only, for a listener
    // that hears a few of them: events of the other names are then built
    // only when somebody else wants them (hasListeners).
    void addDownloadListener(const event::DownloadSource& source,
                             const std::shared_ptr<event::DownloadListener>& listener,
                             const std::vector<std::string>& names);
    void removeDownloadListener(const event::DownloadSource& source,
                                const std::shared_ptr<event::DownloadListener>& listener,
                                const std::vector<std::string>& names);
    // Whether a listener is registered for the source under the operation.
    bool hasListeners(const event::EventSource& source, const std::string& name) const {
        return ReflectiveEventDispatch::hasListeners(source.identity(), name);
    }
    void addConnectListener(const event::ConnectSource& source,
                            const std::shared_ptr<event::ConnectListener>& listener);
    void removeConnectListener(const event::ConnectSource& source,
                               const std::shared_ptr<event::ConnectListener>& listener);
    void addSnarfListener(const event::SnarfSource& source, const std::shared_ptr<event::SnarfListener>& listener);
    void removeSnarfListener(const event::SnarfSource& source, const std::shared_ptr<event::SnarfListener>& listener);
    void addScheduleListener(const event::ScheduleSource& source,
                             const std::shared_ptr<event::ScheduleListener>& listener);
    void removeScheduleListener(const event::ScheduleSource& source,
                                const std::shared_ptr<event::ScheduleListener>& listener);
    void addVerificationListener(const event::VerificationSource& source,
                                 const std::shared_ptr<event::VerificationListener>& listener);
    void removeVerificationListener(const event::VerificationSource& source,
                                    const std::shared_ptr<event::VerificationListener>& listener);
    void addMetadataDiscoveryListener(const event::MetadataDiscoverySource& source,
                                      const std::shared_ptr<event::MetadataDiscoveryListener>& listener);
    void removeMetadataDiscoveryListener(const event::MetadataDiscoverySource& source,
                                         const std::shared_ptr<event::MetadataDiscoveryListener>& listener);
    void addPropertyChangeListener(const event::PropertyChangeSource& source,
                                   const std::shared_ptr<event::PropertyChangeListener>& listener);
    void removePropertyChangeListener(const event::PropertyChangeSource& source,
                                      const std::shared_ptr<event::PropertyChangeListener>& listener);

    // Drops every registration of the source, of every kind.
    void removeAllListeners(const event::EventSource& source);

    // The dispatcher's close, then the registrations of the typed operations
    // go (see above). Hides the base's close: call it on a KelvraDispatch.
    void close();

    // Each queues the event under the listener operation of its name; a null
    // event fails with platform::NullPointerException, a fire after close() as
    // described above.
    void fireBytesReceived(std::shared_ptr<const event::DownloadEvent> e);
    void fireBytesReceivedProgress(std::shared_ptr<const event::DownloadEvent> e);
    void fireDownloadCompleted(std::shared_ptr<const event::DownloadEvent> e);
    void fireDownloadFailed(std::shared_ptr<const event::DownloadEvent> e);
    void fireDownloadCanceled(std::shared_ptr<const event::DownloadEvent> e);
    void fireDownloadStalled(std::shared_ptr<const event::DownloadEvent> e);

    void fireConnected(std::shared_ptr<const event::ConnectEvent> e);
    // A connect nobody must act on at once, queued like progress (above).
    void fireConnectedProgress(std::shared_ptr<const event::ConnectEvent> e);
    void fireConnectFailed(std::shared_ptr<const event::ConnectEvent> e);
    void fireConnectCanceled(std::shared_ptr<const event::ConnectEvent> e);
    void fireConnectStalled(std::shared_ptr<const event::ConnectEvent> e);

    void fireBytesSnarfed(std::shared_ptr<const event::SnarfEvent> e);
    void fireBytesSnarfedProgress(std::shared_ptr<const event::SnarfEvent> e);
    void fireSnarfCompleted(std::shared_ptr<const event::SnarfEvent> e);
    void fireSnarfFailed(std::shared_ptr<const event::SnarfEvent> e);
    void fireSnarfCanceled(std::shared_ptr<const event::SnarfEvent> e);
    void fireSnarfStalled(std::shared_ptr<const event::SnarfEvent> e);

    void fireFlowScheduled(std::shared_ptr<const event::ScheduleEvent> e);
    void fireGoalChanged(std::shared_ptr<const event::ScheduleEvent> e);
    void fireGoalMet(std::shared_ptr<const event::ScheduleEvent> e);

    void fireBytesVerified(std::shared_ptr<const event::VerificationEvent> e);
    void fireBytesCorrupted(std::shared_ptr<const event::VerificationEvent> e);
    void fireVerificationCompleted(std::shared_ptr<const event::VerificationEvent> e);
    void fireVerificationFailed(std::shared_ptr<const event::VerificationEvent> e);
    void fireVerificationCanceled(std::shared_ptr<const event::VerificationEvent> e);
    void fireVerificationStalled(std::shared_ptr<const event::VerificationEvent> e);

    void fireFileSizeDiscovered(std::shared_ptr<const event::MetadataDiscoveryEvent> e);
    void fireVerificationMetadataMatchesAuthority(std::shared_ptr<const event::MetadataDiscoveryEvent> e);

    void firePropertyChange(std::shared_ptr<const event::PropertyChangeEvent> e);

};

}  // namespace kelvra
