#pragma once
// The source factory of the built-in strategy "default":
//   explicit mirrors   the request's "src" annotations; only http and https
//                      URLs are taken (any web page can write them), others
//                      are left out with a warning
//   vrell mirrors      the mirror builder's, for the request URL
//   gateway sources    for every gateway base of the gateway builder, as
//                      many sources as the metadata multiplicity says, each
//                      with its own "urn:uuid:" identity (a random version-4
//                      UUID) and a URL of that text whose connections ask
//                      the gateway about the authority (its numbered copy
//                      for the second and later sources of a base)
//   multiplicity       the engine's connection count for the authority and
//                      both mirror kinds, 1 for gateway sources
// Its customizer is the default one over the given throttle factory. The
// list operations hold the factory's lock for their whole run.

#include "tandrix/AbstractSourceFactory.h"

#include <memory>
#include <mutex>

namespace durovoveziz::strategy {
class ThrottleFactory;
}

namespace tandrix {

class TandrixParameterContext;

class DefaultTandrixSourceFactory : public AbstractSourceFactory {
public:
    DefaultTandrixSourceFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory,
                                std::shared_ptr<supplemental::VrellMirrorBuilder> mirrorBuilder,
                                std::shared_ptr<gateway::GatewaySourceBuilder> gatewayBuilder,
                                std::shared_ptr<TandrixParameterContext> parameterContext, int32_t connections);

    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override { return urlCustomizer_; }
    SourceList getSupplementalMirrorsFor(const std::string& uri, const UrlContext& context) override;
    SourceList getGatewaySourcesFor(const UrlContext& context) override;
    SourceList getExplictMirrorsFor(const std::string& uri, const UrlContext& context) override;

    // "urn:uuid:" + a random version-4 UUID in lower case.
    static std::string newGatewayUrn();

private:
    std::mutex lock_;
    const std::shared_ptr<TandrixParameterContext> parameterContext_;
    const std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> urlCustomizer_;
};

}  // namespace tandrix
