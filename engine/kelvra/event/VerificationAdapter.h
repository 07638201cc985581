#pragma once
// A VerificationListener that ignores every event; listeners that care about a
// few events extend it and override those. Usable as it is, as a listener
// that hears nothing.

#include "kelvra/event/VerificationListener.h"

namespace kelvra::event {

class VerificationAdapter : public VerificationListener {
public:
    void bytesVerified(const VerificationEvent&) override {}
    void bytesCorrupted(const VerificationEvent&) override {}
    void verificationCompleted(const VerificationEvent&) override {}
    void verificationFailed(const VerificationEvent&) override {}
    void verificationCanceled(const VerificationEvent&) override {}
    void verificationStalled(const VerificationEvent&) override {}
};

}  // namespace kelvra::event
