#pragma once
// Hears the verification of a download: a range passed or failed its check,
// and the outcome of the verifier as a whole.
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/VerificationEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class VerificationListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"bytesVerified",         "bytesCorrupted",
                                                        "verificationCompleted", "verificationFailed",
                                                        "verificationCanceled",  "verificationStalled"};

    virtual void bytesVerified(const VerificationEvent& e) = 0;
    virtual void bytesCorrupted(const VerificationEvent& e) = 0;
    virtual void verificationCompleted(const VerificationEvent& e) = 0;
    virtual void verificationFailed(const VerificationEvent& e) = 0;
    virtual void verificationCanceled(const VerificationEvent& e) = 0;
    virtual void verificationStalled(const VerificationEvent& e) = 0;

    static const util::ListenerMethods<VerificationListener>& listenerMethods();
};

}  // namespace kelvra::event
