#pragma once
// The verifiers of one download strategy: the header verifier of a new
// client, and its content verifier unless the header verifier is a dual
// verifier that serves as both. The request policy's verifier factories
// derive from it; they need no context.

#include "durovoveziz/ContentVerifierFactory.h"
#include "durovoveziz/HeaderVerifierFactory.h"
#include "platform/URL.h"

#include <memory>

namespace kelvra::verifier {
class ContentVerifier;
class HeaderVerifier;
}  // namespace kelvra::verifier

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class Metadata;

class VerifierFactory : public HeaderVerifierFactory, public ContentVerifierFactory {
public:
    ~VerifierFactory() override = default;

    // Nothing to keep.
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}

    // url: the authority source's; headers and metadata may be null.
    std::shared_ptr<kelvra::verifier::HeaderVerifier> createHeaderVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) override = 0;
    std::shared_ptr<kelvra::verifier::ContentVerifier> createContentVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) override = 0;

protected:
    VerifierFactory() = default;
    VerifierFactory(const VerifierFactory&) = default;
    VerifierFactory& operator=(const VerifierFactory&) = default;
};

}  // namespace durovoveziz
