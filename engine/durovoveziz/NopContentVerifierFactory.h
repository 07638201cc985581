#pragma once
// The cache context's default content verifier factory (no verification);
// no state. Downloads get their verifiers from their strategy, never from
// this factory.

#include "durovoveziz/ContentVerifierFactory.h"

namespace durovoveziz {

class NopContentVerifierFactory : public ContentVerifierFactory {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
};

}  // namespace durovoveziz
