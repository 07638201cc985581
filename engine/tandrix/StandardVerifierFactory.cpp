/*
 * Both factory methods go through one helper that builds the verifier from the URL and the headers
 * of the cached record, if there is one. Separate calls yield separate objects, so a header
 * verifier and a content verifier made here are not the same instance.
 */
#include "tandrix/StandardVerifierFactory.h"

#include "durovoveziz/Metadata.h"
#include "kelvrautil/KeystoneVerifier.h"
#include "net/EndToEndHeaders.h"

namespace tandrix {

namespace {

std::shared_ptr<kelvrautil::KeystoneVerifier> keystone(const platform::URL& url,
                                                       const std::shared_ptr<durovoveziz::Metadata>& metadata) {
    // Stays null without a record, and create then gets a null pointer. This local pointer shares
    // ownership of the headers during the call.
    std::shared_ptr<const net::EndToEndHeaders> stored;
    if (metadata) stored = metadata->getHeaders();
    return kelvrautil::KeystoneVerifier::create(url, std::nullopt, stored.get());
}

}  // namespace

std::shared_ptr<kelvra::verifier::HeaderVerifier> StandardVerifierFactory::createHeaderVerifier(
    const platform::URL& url, const std::shared_ptr<net::HttpHeaders>&,
    const std::shared_ptr<durovoveziz::Metadata>& metadata) {
    return keystone(url, metadata);
}

std::shared_ptr<kelvra::verifier::ContentVerifier> StandardVerifierFactory::createContentVerifier(
    const platform::URL& url, const std::shared_ptr<net::HttpHeaders>&,
    const std::shared_ptr<durovoveziz::Metadata>& metadata) {
    return keystone(url, metadata);
}

}  // namespace tandrix
