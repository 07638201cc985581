#pragma once
// The verifier factory of the accelerator strategies of the strategy
// document: each source must describe the authority's file (an
// AuthHeaderVerifier for the authority URL) and every byte is accepted (a
// NopVerifier, whose goal the download sets). The request headers and
// metadata are not used. No state besides the header time-out its verifiers
// wait at most.

#include "durovoveziz/VerifierFactory.h"

#include <atomic>
#include <cstdint>

namespace tandrix {

class DefaultAcceleratorVerifierFactory : public durovoveziz::VerifierFactory {
public:
    DefaultAcceleratorVerifierFactory() = default;

    std::shared_ptr<kelvra::verifier::HeaderVerifier> createHeaderVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<durovoveziz::Metadata>& metadata) override;
    std::shared_ptr<kelvra::verifier::ContentVerifier> createContentVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<durovoveziz::Metadata>& metadata) override;

    // The wait of a source for the authority's first response (ms; 0 or
    // less: AuthHeaderVerifier's default).
    void setHeaderTimeoutMillis(int64_t millis) { headerTimeoutMillis_ = millis; }
    int64_t getHeaderTimeoutMillis() const { return headerTimeoutMillis_; }

private:
    std::atomic<int64_t> headerTimeoutMillis_{0};
};

}  // namespace tandrix
