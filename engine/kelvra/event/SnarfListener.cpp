/*
 * Builds, on the first call, the table that binds the five names in EVENTS to the snarf
 * operations.
 */
#include "kelvra/event/SnarfListener.h"

namespace kelvra::event {

const util::ListenerMethods<SnarfListener>& SnarfListener::listenerMethods() {
    // A name bound to the wrong member would still compile, since the five operations have the
    // same signature, so keep each pair matched.
    static const auto table = util::ListenerMethods<SnarfListener>()
                                  .add("bytesSnarfed", &SnarfListener::bytesSnarfed)
                                  .add("snarfCompleted", &SnarfListener::snarfCompleted)
                                  .add("snarfFailed", &SnarfListener::snarfFailed)
                                  .add("snarfCanceled", &SnarfListener::snarfCanceled)
                                  .add("snarfStalled", &SnarfListener::snarfStalled);
    return table;
}

}  // namespace kelvra::event
