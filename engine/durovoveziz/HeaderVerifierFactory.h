#pragma once
// A component of the cache context: makes the header verifier of a download.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace kelvra::verifier {
class HeaderVerifier;
}

namespace net {
class HttpHeaders;
}

namespace platform {
class URL;
}

namespace durovoveziz {

class DurovoVezizContext;
class Metadata;

class HeaderVerifierFactory {
public:
    virtual ~HeaderVerifierFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;
    // The header verifier of a download of url; the request headers and the
    // cached metadata may be null.
    virtual std::shared_ptr<kelvra::verifier::HeaderVerifier> createHeaderVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) = 0;

protected:
    HeaderVerifierFactory() = default;
    HeaderVerifierFactory(const HeaderVerifierFactory&) = default;
    HeaderVerifierFactory& operator=(const HeaderVerifierFactory&) = default;
};

}  // namespace durovoveziz
