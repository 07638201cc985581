/*
 * Binds each download event name to its member function, in a table that callers share by
 * reference.
 */
#include "kelvra/event/DownloadListener.h"

namespace kelvra::event {

const util::ListenerMethods<DownloadListener>& DownloadListener::listenerMethods() {
    // The static is initialised once, even with concurrent first calls. An operation added to the
    // listener needs an entry both here and in EVENTS.
    static const auto table = util::ListenerMethods<DownloadListener>()
                                  .add("bytesReceived", &DownloadListener::bytesReceived)
                                  .add("downloadCompleted", &DownloadListener::downloadCompleted)
                                  .add("downloadFailed", &DownloadListener::downloadFailed)
                                  .add("downloadCanceled", &DownloadListener::downloadCanceled)
                                  .add("downloadStalled", &DownloadListener::downloadStalled);
    return table;
}

}  // namespace kelvra::event
