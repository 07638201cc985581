#pragma once
// The cache context's default content verifier factory (no verification);
// no state. Downloads get their verifiers from their strategy, never from
// this factory; asked anyway, it gives a new verifier that accepts every
// byte.

#include "durovoveziz/ContentVerifierFactory.h"

namespace durovoveziz {

class NopContentVerifierFactory : public ContentVerifierFactory {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    std::shared_ptr<kelvra::verifier::ContentVerifier> createContentVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) override;
};

}  // namespace durovoveziz
