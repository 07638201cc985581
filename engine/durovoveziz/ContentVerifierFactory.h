#pragma once
// A component of the cache context: makes the content verifier of a download.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace kelvra::verifier {
class ContentVerifier;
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

class ContentVerifierFactory {
public:
    virtual ~ContentVerifierFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;
    // The content verifier of a download of url; the request headers and
    // the cached metadata may be null.
    virtual std::shared_ptr<kelvra::verifier::ContentVerifier> createContentVerifier(
        const platform::URL& url, const std::shared_ptr<net::HttpHeaders>& headers,
        const std::shared_ptr<Metadata>& metadata) = 0;

protected:
    ContentVerifierFactory() = default;
    ContentVerifierFactory(const ContentVerifierFactory&) = default;
    ContentVerifierFactory& operator=(const ContentVerifierFactory&) = default;
};

}  // namespace durovoveziz
