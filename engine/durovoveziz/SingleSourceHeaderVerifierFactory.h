#pragma once
// The cache context's default header verifier factory; no state. Downloads
// get their verifiers from their strategy, never from this factory; asked
// anyway, it gives a single-source header verifier of the URL that learns
// the size from the one source (-1: not known in advance).

#include "durovoveziz/HeaderVerifierFactory.h"

namespace durovoveziz {

class SingleSourceHeaderVerifierFactory : public HeaderVerifierFactory {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    std::shared_ptr<kelvra::verifier::HeaderVerifier> createHeaderVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) override;
};

}  // namespace durovoveziz
