#pragma once
// The cache context's default header verifier factory; no state. Downloads
// get their verifiers from their strategy, never from this factory.

#include "durovoveziz/HeaderVerifierFactory.h"

namespace durovoveziz {

class SingleSourceHeaderVerifierFactory : public HeaderVerifierFactory {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
};

}  // namespace durovoveziz
