#include "tandrix/DefaultAcceleratorVerifierFactory.h"

#include "kelvra/verifier/NopVerifier.h"
#include "tandrix/AuthHeaderVerifier.h"

namespace tandrix {

std::shared_ptr<kelvra::verifier::HeaderVerifier> DefaultAcceleratorVerifierFactory::createHeaderVerifier(
    const platform::URL& url, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<durovoveziz::Metadata>&) {
    return std::make_shared<AuthHeaderVerifier>(url, headerTimeoutMillis_.load());
}

std::shared_ptr<kelvra::verifier::ContentVerifier> DefaultAcceleratorVerifierFactory::createContentVerifier(
    const platform::URL&, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<durovoveziz::Metadata>&) {
    // No goal yet: the download hands it its goal when it starts, and a goal
    // set now would report completion before anybody listens.
    return std::make_shared<kelvra::verifier::NopVerifier>();
}

}  // namespace tandrix
