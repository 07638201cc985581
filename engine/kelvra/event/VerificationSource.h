#pragma once
// Marks the objects that fire verification events (VerificationEvent): the
// content verifiers and the download client.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class VerificationSource : public virtual EventSource {
public:
    ~VerificationSource() override = default;

protected:
    VerificationSource() = default;
    VerificationSource(const VerificationSource&) = default;
    VerificationSource& operator=(const VerificationSource&) = default;
};

}  // namespace kelvra::event
