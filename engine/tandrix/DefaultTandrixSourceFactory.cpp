/*
 * Turns one authoritative URI into lists of download sources: explicit mirrors from the request's
 * "src" parameters, supplemental mirrors from the base class, and gateway sources made from each
 * metadata base. Both mirror kinds go through the same URL customizer, while gateway sources get a
 * stream handler of their own. The three lookups share lock_, so they run one at a time. An entry
 * that cannot be built is logged and left out, and the rest of the list is still returned.
 */
#include "tandrix/DefaultTandrixSourceFactory.h"

#include "kelvrautil/GatewaySyntheticUrlConnection.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/DefaultTandrixUrlCustomizer.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/gateway/GatewaySourceBuilder.h"
#include "thex/UuidUri.h"

#include <cctype>
#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.DefaultTandrixSourceFactory");
    return log;
}

bool isHttp(const std::string& text) {
    auto lower = [&](size_t n) {
        std::string s = text.substr(0, n);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(7) == "http://" || lower(8) == "https://";
}

}  // namespace

DefaultTandrixSourceFactory::DefaultTandrixSourceFactory(
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory,
    std::shared_ptr<supplemental::VrellMirrorBuilder> mirrorBuilder,
    std::shared_ptr<gateway::GatewaySourceBuilder> gatewayBuilder,
    std::shared_ptr<TandrixParameterContext> parameterContext, int32_t connections)
    : AbstractSourceFactory(std::move(gatewayBuilder), std::move(mirrorBuilder)),
      parameterContext_(std::move(parameterContext)),
      urlCustomizer_(std::make_shared<DefaultTandrixUrlCustomizer>(std::move(throttleFactory))) {
    // One connection count serves these three kinds. METADATA is not set here, and
    // getGatewaySourcesFor reads that multiplicity separately.
    setMultiplicity(DataSourceType::AUTHORITY, connections);
    setMultiplicity(DataSourceType::EXTERNAL_MIRROR, connections);
    setMultiplicity(DataSourceType::VRELL_MIRROR, connections);
}

// Random bytes give each gateway source its own identifier, even when several share a base and a
// URI.
std::string DefaultTandrixSourceFactory::newGatewayUrn() {
    return "urn:uuid:" + thex::UuidUri::toUuidText(thex::UuidUri::nextBytes());
}

DefaultTandrixSourceFactory::SourceList DefaultTandrixSourceFactory::getExplictMirrorsFor(const std::string& uri,
                                                                                         const UrlContext& context) {
    std::lock_guard<std::mutex> guard(lock_);
    SourceList sources;
    if (!parameterContext_) return sources;
    auto params = parameterContext_->getParams(uri);
    auto found = params.find("src");
    if (found == params.end()) return sources;
    // Each "src" value is tried in the order given, and a repeated value yields a repeated source.
    for (const auto& value : found->second) {
        if (!isHttp(value)) {
            LOG4CXX_WARN(logger(), "Unable to create invalid explicit mirror: " << value << " for " << uri
                                                                                << ": only http and https mirrors are used");
            continue;
        }
        // Inside the loop, so that one malformed mirror costs only itself.
        try {
            // The customizer only reads the context.
            auto url = urlCustomizer_->createUrl(value, const_cast<UrlContext*>(&context));
            sources.push_back(std::make_shared<TandrixSourceManager::TandrixSource>(value, url,
                                                                                    DataSourceType::EXTERNAL_MIRROR));
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger(), "Unable to create invalid explicit mirror: " << value << " for " << uri << ": "
                                                                                << platform::describe(e));
        }
    }
    return sources;
}

DefaultTandrixSourceFactory::SourceList DefaultTandrixSourceFactory::getSupplementalMirrorsFor(
    const std::string& uri, const UrlContext& context) {
    std::lock_guard<std::mutex> guard(lock_);
    return supplementalMirrors(uri, context, *urlCustomizer_, logger());
}

DefaultTandrixSourceFactory::SourceList DefaultTandrixSourceFactory::getGatewaySourcesFor(const UrlContext& context) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a warning: the METADATA multiplicity is used below whatever type the context has.
    if (context.getDataSourceType() != DataSourceType::METADATA)
        LOG4CXX_WARN(logger(), "Requested gateway sources with non-standard source type :"
                                   << context.getDataSourceType().getName());
    const std::string uri = context.getAuthoritativeUri();
    const int32_t k = getMultiplicity(DataSourceType::METADATA);
    SourceList sources;
    auto gateways = getGatewaySourceBuilder();
    if (!gateways) return sources;
    // Yields k sources per base: two bases with k = 3 give six. With k at 0 or less the list is
    // empty.
    for (const auto& base : gateways->metadataBasesFor(uri)) {
        for (int32_t i = 0; i < k; ++i) {
            const std::string urn = newGatewayUrn();
            // The first source of a base uses the plain URI and later ones add a number from 2 up,
            // so k = 3 gives uri, uri#2 and uri#3, a distinct target for each.
            const std::string target = i == 0 ? uri : uri + "#" + std::to_string(i + 1);
            try {
                // Base and target travel in the handler, because the URN that names the source
                // contains neither.
                auto handler = std::make_shared<kelvrautil::GatewaySyntheticUrlConnection::GatewayStreamHandler>(base, target);
                sources.push_back(std::make_shared<TandrixSourceManager::TandrixSource>(
                    urn, platform::URL(urn, handler), DataSourceType::METADATA));
            } catch (const platform::IOException& e) {
                // Skips this one source; the loop goes on with the next number and the next base.
                LOG4CXX_WARN(logger(), "Error using gateway base " << base << ": " << e.getMessage());
            }
        }
    }
    return sources;
}

}  // namespace tandrix
