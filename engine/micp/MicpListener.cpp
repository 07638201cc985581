/*
 * Ties each operation name to the listener function that handles it.
 */
#include "micp/MicpListener.h"

namespace micp {

const util::ListenerMethods<MicpListener>& MicpListener::listenerMethods() {
    // Built once, on the first call, then shared by reference; the names must match those in
    // METHODS letter for letter.
    static const auto table = util::ListenerMethods<MicpListener>()
                                  .add("unicastQueryReceived", &MicpListener::unicastQueryReceived)
                                  .add("unicastReplyReceived", &MicpListener::unicastReplyReceived)
                                  .add("multicastQueryReceived", &MicpListener::multicastQueryReceived)
                                  .add("multicastReplyReceived", &MicpListener::multicastReplyReceived);
    return table;
}

}  // namespace micp
