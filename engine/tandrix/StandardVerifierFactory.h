#pragma once
// The verifier factory of the built-in strategy "default": every verifier is
// a new KeystoneVerifier for the authority URL (no further authoritative
// URLs; the cached response's headers when there is a cached record), which
// trusts the authority's bytes first and moves on to hash verification. A
// keystone verifier is both the header and the content verifier. The request
// headers are not used; no state.

#include "durovoveziz/VerifierFactory.h"

namespace tandrix {

class StandardVerifierFactory : public durovoveziz::VerifierFactory {
public:
    StandardVerifierFactory() = default;

    std::shared_ptr<kelvra::verifier::HeaderVerifier> createHeaderVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<durovoveziz::Metadata>& metadata) override;
    std::shared_ptr<kelvra::verifier::ContentVerifier> createContentVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<durovoveziz::Metadata>& metadata) override;
};

}  // namespace tandrix
