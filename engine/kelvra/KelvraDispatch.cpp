/*
 * Turns typed listener registrations and typed events into the string-keyed form that the base
 * dispatcher works with. An add or remove call passes on the source's identity, the listener and a
 * list of operation names; a fire call passes on the event and one operation name. The two sides
 * meet only through that identity and that name, so the literals in the fire calls must be spelled
 * as in the EVENTS list of the listener kind. No state is kept here: the queue and the
 * registrations belong to the base, and close() stops the base before it drops the registrations.
 */
#include "kelvra/KelvraDispatch.h"

#include "platform/Exception.h"

#include <algorithm>
#include <utility>

namespace kelvra {

// The delay is set before anybody else can hold the dispatch, so even the first progress event is
// queued with the 40 ms limit.
KelvraDispatch::KelvraDispatch() { setProgressDelay(DEFAULT_PROGRESS_DELAY); }

void KelvraDispatch::addDownloadListener(const event::DownloadSource& source,
                                         const std::shared_ptr<event::DownloadListener>& listener) {
    // The key is identity() and not the address of the marker: an object with several marker bases
    // can have a different address for each, and a listener added through one would then not be
    // found through another.
    addListener(source.identity(), listener, event::DownloadListener::EVENTS);
}

// Asks for removal under every name in EVENTS, so it pairs with the add that takes no names. A
// listener added for some names only is not registered under the others, and this call then fails;
// use the overload with the same names for it.
void KelvraDispatch::removeDownloadListener(const event::DownloadSource& source,
                                            const std::shared_ptr<event::DownloadListener>& listener) {
    removeListener(source.identity(), listener, event::DownloadListener::EVENTS);
}

// Checks all names before it registers anything, so a refused call leaves the registrations as
// they were. An empty list passes the check and reaches addListener as it is.
void KelvraDispatch::addDownloadListener(const event::DownloadSource& source,
                                         const std::shared_ptr<event::DownloadListener>& listener,
                                         const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // The comparison is exact, case included: "bytesreceived" is refused where "bytesReceived"
        // is accepted. The first unknown name ends the call and is quoted in the message.
        if (std::find(event::DownloadListener::EVENTS.begin(), event::DownloadListener::EVENTS.end(), name) ==
            event::DownloadListener::EVENTS.end())
            throw platform::IllegalArgumentException("Not an operation of DownloadListener: " + name);
    }
    addListener(source.identity(), listener, names);
}

void KelvraDispatch::removeDownloadListener(const event::DownloadSource& source,
                                            const std::shared_ptr<event::DownloadListener>& listener,
                                            const std::vector<std::string>& names) {
    // The names are not compared with EVENTS here. An unknown one cannot have come in through the
    // checked add above, so it is left to removeListener to report it as not registered.
    removeListener(source.identity(), listener, names);
}

// From here on, each kind registers for its whole EVENTS list. An operation added to such a list
// therefore reaches these listeners without a change here, but it also needs a fire method that
// uses its name.
void KelvraDispatch::addConnectListener(const event::ConnectSource& source,
                                        const std::shared_ptr<event::ConnectListener>& listener) {
    addListener(source.identity(), listener, event::ConnectListener::EVENTS);
}

void KelvraDispatch::removeConnectListener(const event::ConnectSource& source,
                                           const std::shared_ptr<event::ConnectListener>& listener) {
    removeListener(source.identity(), listener, event::ConnectListener::EVENTS);
}

void KelvraDispatch::addSnarfListener(const event::SnarfSource& source,
                                      const std::shared_ptr<event::SnarfListener>& listener) {
    addListener(source.identity(), listener, event::SnarfListener::EVENTS);
}

void KelvraDispatch::removeSnarfListener(const event::SnarfSource& source,
                                         const std::shared_ptr<event::SnarfListener>& listener) {
    removeListener(source.identity(), listener, event::SnarfListener::EVENTS);
}

void KelvraDispatch::addScheduleListener(const event::ScheduleSource& source,
                                         const std::shared_ptr<event::ScheduleListener>& listener) {
    addListener(source.identity(), listener, event::ScheduleListener::EVENTS);
}

void KelvraDispatch::removeScheduleListener(const event::ScheduleSource& source,
                                            const std::shared_ptr<event::ScheduleListener>& listener) {
    removeListener(source.identity(), listener, event::ScheduleListener::EVENTS);
}

void KelvraDispatch::addVerificationListener(const event::VerificationSource& source,
                                             const std::shared_ptr<event::VerificationListener>& listener) {
    addListener(source.identity(), listener, event::VerificationListener::EVENTS);
}

void KelvraDispatch::removeVerificationListener(const event::VerificationSource& source,
                                                const std::shared_ptr<event::VerificationListener>& listener) {
    removeListener(source.identity(), listener, event::VerificationListener::EVENTS);
}

void KelvraDispatch::addMetadataDiscoveryListener(const event::MetadataDiscoverySource& source,
                                                  const std::shared_ptr<event::MetadataDiscoveryListener>& listener) {
    addListener(source.identity(), listener, event::MetadataDiscoveryListener::EVENTS);
}

void KelvraDispatch::removeMetadataDiscoveryListener(
    const event::MetadataDiscoverySource& source, const std::shared_ptr<event::MetadataDiscoveryListener>& listener) {
    removeListener(source.identity(), listener, event::MetadataDiscoveryListener::EVENTS);
}

void KelvraDispatch::addPropertyChangeListener(const event::PropertyChangeSource& source,
                                               const std::shared_ptr<event::PropertyChangeListener>& listener) {
    addListener(source.identity(), listener, event::PropertyChangeListener::EVENTS);
}

void KelvraDispatch::removePropertyChangeListener(const event::PropertyChangeSource& source,
                                                  const std::shared_ptr<event::PropertyChangeListener>& listener) {
    removeListener(source.identity(), listener, event::PropertyChangeListener::EVENTS);
}

// Needs neither a listener nor a kind: the registrations of all kinds share the one identity key,
// so removing by that key takes them together.
void KelvraDispatch::removeAllListeners(const event::EventSource& source) { removeListeners(source.identity()); }

void KelvraDispatch::close() {
    // This has to come first, because queued events still need their registrations to reach the
    // listeners. If it throws, as on a second close or on the dispatch thread, the removal below
    // is skipped. The cast below yields the address of the InvokingDispatch part of this object,
    // which is the key to be spared and need not equal the address of the whole object.
    InvokingDispatch::close();
    // Nothing is delivered any more. The registrations would only keep their
    // listeners alive, and with them whatever holds this dispatch: a
    // listener that holds the dispatch it is registered on is a cycle. The
    // dispatcher's own registration for its tasks holds nothing of that kind.
    removeListenersExcept(static_cast<const util::InvokingDispatch*>(this));
}

// The pointer is taken by value and moved on, so a caller that moves its own in passes the
// reference along without another count change. After the move, e must not be used again; this
// holds for all the fire methods.
void KelvraDispatch::fireBytesReceived(std::shared_ptr<const event::DownloadEvent> e) {
    fire(std::move(e), "bytesReceived");
}
// Uses the same operation name as fireBytesReceived, so a listener cannot tell the two apart; only
// the wake-up of the dispatch thread differs. If this is queued at 0 ms and fireDownloadCompleted
// follows at 10 ms, the thread is woken at 10 ms and delivers bytesReceived first.
void KelvraDispatch::fireBytesReceivedProgress(std::shared_ptr<const event::DownloadEvent> e) {
    fireProgress(std::move(e), "bytesReceived");
}
void KelvraDispatch::fireDownloadCompleted(std::shared_ptr<const event::DownloadEvent> e) {
    fire(std::move(e), "downloadCompleted");
}
void KelvraDispatch::fireDownloadFailed(std::shared_ptr<const event::DownloadEvent> e) {
    fire(std::move(e), "downloadFailed");
}
void KelvraDispatch::fireDownloadCanceled(std::shared_ptr<const event::DownloadEvent> e) {
    fire(std::move(e), "downloadCanceled");
}
void KelvraDispatch::fireDownloadStalled(std::shared_ptr<const event::DownloadEvent> e) {
    fire(std::move(e), "downloadStalled");
}

void KelvraDispatch::fireConnected(std::shared_ptr<const event::ConnectEvent> e) { fire(std::move(e), "connected"); }
// Suits only a connect that can wait: fired this way, it may reach its listeners up to the
// progress delay later than through fireConnected.
void KelvraDispatch::fireConnectedProgress(std::shared_ptr<const event::ConnectEvent> e) {
    fireProgress(std::move(e), "connected");
}
void KelvraDispatch::fireConnectFailed(std::shared_ptr<const event::ConnectEvent> e) {
    fire(std::move(e), "connectFailed");
}
void KelvraDispatch::fireConnectCanceled(std::shared_ptr<const event::ConnectEvent> e) {
    fire(std::move(e), "connectCanceled");
}
void KelvraDispatch::fireConnectStalled(std::shared_ptr<const event::ConnectEvent> e) {
    fire(std::move(e), "connectStalled");
}

void KelvraDispatch::fireBytesSnarfed(std::shared_ptr<const event::SnarfEvent> e) {
    fire(std::move(e), "bytesSnarfed");
}
void KelvraDispatch::fireBytesSnarfedProgress(std::shared_ptr<const event::SnarfEvent> e) {
    fireProgress(std::move(e), "bytesSnarfed");
}
void KelvraDispatch::fireSnarfCompleted(std::shared_ptr<const event::SnarfEvent> e) {
    fire(std::move(e), "snarfCompleted");
}
void KelvraDispatch::fireSnarfFailed(std::shared_ptr<const event::SnarfEvent> e) { fire(std::move(e), "snarfFailed"); }
void KelvraDispatch::fireSnarfCanceled(std::shared_ptr<const event::SnarfEvent> e) {
    fire(std::move(e), "snarfCanceled");
}
void KelvraDispatch::fireSnarfStalled(std::shared_ptr<const event::SnarfEvent> e) {
    fire(std::move(e), "snarfStalled");
}

// The schedule, verification, metadata and property events below have no progress form, so each of
// them wakes the dispatch thread at once.
void KelvraDispatch::fireFlowScheduled(std::shared_ptr<const event::ScheduleEvent> e) {
    fire(std::move(e), "flowScheduled");
}
void KelvraDispatch::fireGoalChanged(std::shared_ptr<const event::ScheduleEvent> e) {
    fire(std::move(e), "goalChanged");
}
void KelvraDispatch::fireGoalMet(std::shared_ptr<const event::ScheduleEvent> e) { fire(std::move(e), "goalMet"); }

void KelvraDispatch::fireBytesVerified(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "bytesVerified");
}
void KelvraDispatch::fireBytesCorrupted(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "bytesCorrupted");
}
void KelvraDispatch::fireVerificationCompleted(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "verificationCompleted");
}
void KelvraDispatch::fireVerificationFailed(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "verificationFailed");
}
void KelvraDispatch::fireVerificationCanceled(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "verificationCanceled");
}
void KelvraDispatch::fireVerificationStalled(std::shared_ptr<const event::VerificationEvent> e) {
    fire(std::move(e), "verificationStalled");
}

void KelvraDispatch::fireFileSizeDiscovered(std::shared_ptr<const event::MetadataDiscoveryEvent> e) {
    fire(std::move(e), "fileSizeDiscovered");
}
void KelvraDispatch::fireVerificationMetadataMatchesAuthority(std::shared_ptr<const event::MetadataDiscoveryEvent> e) {
    fire(std::move(e), "verificationMetadataMatchesAuthority");
}

void KelvraDispatch::firePropertyChange(std::shared_ptr<const event::PropertyChangeEvent> e) {
    fire(std::move(e), "propertyChange");
}

}  // namespace kelvra
