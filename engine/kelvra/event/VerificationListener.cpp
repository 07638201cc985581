/*
 * Builds, on the first call, the table that binds the six names in EVENTS to the verification
 * operations, and returns the same table from then on.
 */
#include "kelvra/event/VerificationListener.h"

namespace kelvra::event {

const util::ListenerMethods<VerificationListener>& VerificationListener::listenerMethods() {
    // The six operations share one signature, so the compiler does not notice a name paired with
    // the wrong one; the entries follow the order of EVENTS.
    static const auto table = util::ListenerMethods<VerificationListener>()
                                  .add("bytesVerified", &VerificationListener::bytesVerified)
                                  .add("bytesCorrupted", &VerificationListener::bytesCorrupted)
                                  .add("verificationCompleted", &VerificationListener::verificationCompleted)
                                  .add("verificationFailed", &VerificationListener::verificationFailed)
                                  .add("verificationCanceled", &VerificationListener::verificationCanceled)
                                  .add("verificationStalled", &VerificationListener::verificationStalled);
    return table;
}

}  // namespace kelvra::event
