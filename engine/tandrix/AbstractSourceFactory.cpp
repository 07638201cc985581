/*
 * Holds what the engine's source factories share: two builders that are filled in once, and a
 * table of how many copies of each kind of source to make. Builders and multiplicities sit behind
 * separate locks, so work on one does not hold up the other. Strategy text goes through the parser
 * before it reaches the table. supplementalMirrors joins the mirror builder to a customizer and
 * yields ready sources for one URI.
 */
#include "tandrix/AbstractSourceFactory.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "tandrix/TandrixSourceManager.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"

#include <utility>

namespace tandrix {

// A builder passed here counts as the first set, so the matching setter then throws. A null one
// leaves its slot open for that setter.
AbstractSourceFactory::AbstractSourceFactory(std::shared_ptr<gateway::GatewaySourceBuilder> gatewayBuilder,
                                             std::shared_ptr<supplemental::VrellMirrorBuilder> mirrorBuilder)
    : supplemental_(std::move(mirrorBuilder)), gateways_(std::move(gatewayBuilder)) {}

void AbstractSourceFactory::setVrellMirrorBuilder(std::shared_ptr<supplemental::VrellMirrorBuilder> builder) {
    // The check and the assignment share one lock hold: of two threads setting at once, one gets
    // the exception instead of silently replacing the other's builder.
    std::lock_guard<std::mutex> guard(buildersLock_);
    if (supplemental_) throw platform::IllegalArgumentException("supplemental builder has been initialized");
    supplemental_ = std::move(builder);
}

void AbstractSourceFactory::setGatewaySourceBuilder(std::shared_ptr<gateway::GatewaySourceBuilder> builder) {
    std::lock_guard<std::mutex> guard(buildersLock_);
    if (gateways_) throw platform::IllegalArgumentException("gateway builder has been initialized");
    gateways_ = std::move(builder);
}

std::shared_ptr<supplemental::VrellMirrorBuilder> AbstractSourceFactory::getVrellMirrorBuilder() const {
    // The returned copy shares ownership, so the builder stays alive for the caller after the lock
    // is released.
    std::lock_guard<std::mutex> guard(buildersLock_);
    return supplemental_;
}

std::shared_ptr<gateway::GatewaySourceBuilder> AbstractSourceFactory::getGatewaySourceBuilder() const {
    std::lock_guard<std::mutex> guard(buildersLock_);
    return gateways_;
}

void AbstractSourceFactory::setMultiplicity(const DataSourceType& type, int32_t n) {
    {
        // The inner block releases the lock before the system property is read and written.
        std::lock_guard<std::mutex> guard(multiplicityLock_);
        multiplicity_[type.getId()] = n;
    }
    // 6, not 5: the HTTP client keeps 5 per server by default.
    if (n >= 6 && !platform::SystemProperties::getProperty(MAX_CONNECTIONS_PROPERTY))
        platform::SystemProperties::setProperty(MAX_CONNECTIONS_PROPERTY, std::to_string(n));
}

int32_t AbstractSourceFactory::getMultiplicity(const DataSourceType& type) {
    std::lock_guard<std::mutex> guard(multiplicityLock_);
    auto found = multiplicity_.find(type.getId());
    // A stored 0 is returned as 0; the default of 1 is for kinds absent from the map.
    return found == multiplicity_.end() ? 1 : found->second;
}

int32_t AbstractSourceFactory::parseMultiplicity(const std::string& text) {
    auto refuse = [&]() { return platform::NumberFormatException("For input string: \"" + text + "\""); };
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) throw refuse();
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') throw refuse();
        value = value * 10 + (c - '0');
        // Checking after each digit bounds the value, so a long run of digits cannot overflow. For
        // "650" the value goes 6, 65, and is refused there; "007" passes as 7.
        if (value > MAX_MULTIPLICITY) throw refuse();
    }
    // "-0" is accepted as 0, while "-3" is refused.
    if (negative && value != 0) throw refuse();
    return static_cast<int32_t>(value);
}

void AbstractSourceFactory::setAuthorities(const std::string& text) {
    // Parsing comes first, so a refused text throws before the table is touched.
    setMultiplicity(DataSourceType::AUTHORITY, parseMultiplicity(text));
}

void AbstractSourceFactory::setVrellMirrors(const std::string& text) {
    setMultiplicity(DataSourceType::VRELL_MIRROR, parseMultiplicity(text));
}

AbstractSourceFactory::SourceList AbstractSourceFactory::supplementalMirrors(
    const std::string& uri, const UrlContext& context, durovoveziz::DurovoVezizUrlCustomizer& customizer,
    const log4cxx::LoggerPtr& logger) {
    SourceList sources;
    // The builder is fetched once through the locking getter, and the loop then runs without the
    // lock.
    auto builder = getVrellMirrorBuilder();
    if (!builder) return sources;
    // The customizer only reads the context.
    auto* urlContext = const_cast<UrlContext*>(&context);
    for (const auto& mirror : builder->mirrorsFor(uri)) {
        // The try sits inside the loop so that one bad mirror costs just itself; exceptions other
        // than IOException end the whole call.
        try {
            sources.push_back(std::make_shared<TandrixSourceManager::TandrixSource>(
                mirror, customizer.createUrl(mirror, urlContext), DataSourceType::VRELL_MIRROR));
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger, "Unable to create invalid supplemental mirror: " << mirror << " for " << uri << ": "
                                                                                 << platform::describe(e));
        }
    }
    return sources;
}

}  // namespace tandrix
