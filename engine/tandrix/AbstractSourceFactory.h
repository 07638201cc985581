#pragma once
// The common part of the engine's source factories: the vrell mirror builder
// and the gateway builder (each set at most once) and the multiplicity of
// each kind of source (how many parallel copies of each source of that kind
// a download holds; 1 for a kind never set).
//
// Setters:
//   setVrellMirrorBuilder / setGatewaySourceBuilder  a second call fails with
//       platform::IllegalArgumentException "supplemental builder has been
//       initialized" / "gateway builder has been initialized"
//   setMultiplicity(kind, n)   stores n; n >= 6 also sets the system property
//       "http.maxConnections" to n when it is not set (a value already there
//       is never changed), so that the HTTP client keeps that many
//       connections to one server
//   setAuthorities(text), setVrellMirrors(text)   the authority and vrell
//       mirror multiplicity from a strategy document's text
//
// Document texts are a remote party's: a multiplicity is a decimal number
// from 0 to MAX_MULTIPLICITY (each unit is one more source of every
// download); anything else fails with platform::NumberFormatException and
// leaves the old value.

#include "durovoveziz/SourceFactory.h"
#include "platform/Logging.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tandrix::gateway {
class GatewaySourceBuilder;
}

namespace tandrix::supplemental {
class VrellMirrorBuilder;
}

namespace tandrix {

class AbstractSourceFactory : public durovoveziz::SourceFactory {
public:
    using DataSourceType = kelvrautil::DataSourceType;
    using UrlContext = durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext;

    static constexpr int32_t MAX_MULTIPLICITY = 64;
    static constexpr const char* MAX_CONNECTIONS_PROPERTY = "http.maxConnections";

    ~AbstractSourceFactory() override = default;

    void setVrellMirrorBuilder(std::shared_ptr<supplemental::VrellMirrorBuilder> builder);
    void setGatewaySourceBuilder(std::shared_ptr<gateway::GatewaySourceBuilder> builder);
    std::shared_ptr<supplemental::VrellMirrorBuilder> getVrellMirrorBuilder() const;
    std::shared_ptr<gateway::GatewaySourceBuilder> getGatewaySourceBuilder() const;

    void setMultiplicity(const DataSourceType& type, int32_t n);
    void setAuthorities(const std::string& text);
    void setVrellMirrors(const std::string& text);
    int32_t getMultiplicity(const DataSourceType& type) override;

    // The decimal value of a multiplicity text, or
    // platform::NumberFormatException "For input string: \"" + text + "\"".
    static int32_t parseMultiplicity(const std::string& text);

protected:
    // The vrell mirrors of the mirror builder for the URI (none without a
    // builder), each as a source made by the customizer; a mirror whose URL
    // cannot be made is left out with a warning on the given logger.
    SourceList supplementalMirrors(const std::string& uri, const UrlContext& context,
                                   durovoveziz::DurovoVezizUrlCustomizer& customizer, const log4cxx::LoggerPtr& logger);

    AbstractSourceFactory() = default;
    AbstractSourceFactory(std::shared_ptr<gateway::GatewaySourceBuilder> gatewayBuilder,
                          std::shared_ptr<supplemental::VrellMirrorBuilder> mirrorBuilder);

private:
    mutable std::mutex buildersLock_;
    std::shared_ptr<supplemental::VrellMirrorBuilder> supplemental_;
    std::shared_ptr<gateway::GatewaySourceBuilder> gateways_;

    mutable std::mutex multiplicityLock_;
    std::map<int32_t, int32_t> multiplicity_;  // by the kind's id
};

}  // namespace tandrix
