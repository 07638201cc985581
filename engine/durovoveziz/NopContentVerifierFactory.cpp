/*
 * Makes a new NopVerifier for each call and ignores the URL, headers and metadata, so null ones
 * make no difference here.
 */
#include "durovoveziz/NopContentVerifierFactory.h"

#include "kelvra/verifier/NopVerifier.h"

namespace durovoveziz {

std::shared_ptr<kelvra::verifier::ContentVerifier> NopContentVerifierFactory::createContentVerifier(
    const platform::URL&, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<Metadata>&) {
    return std::make_shared<kelvra::verifier::NopVerifier>();
}

}  // namespace durovoveziz
