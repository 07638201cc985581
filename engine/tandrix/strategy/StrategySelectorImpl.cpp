/*
 * Picks the strategy for a request by asking the configurations' matchers in turn, and lists the
 * URI patterns those matchers use. The constructor takes over both arguments and nothing here
 * writes to them afterwards, so concurrent calls need no lock. Both methods dereference matchers
 * unchecked and rely on the constructor's precondition.
 */
#include "tandrix/strategy/StrategySelectorImpl.h"

#include "durovoveziz/strategy/DownloadStrategy.h"
#include "platform/Logging.h"
#include "tandrix/strategy/RequestMatcher.h"
#include "tandrix/strategy/StrategyConfiguration.h"
#include "tandrix/strategy/UriMatch.h"

#include <utility>

namespace tandrix::strategy {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.strategy.StrategySelectorImpl");
    return log;
}

}  // namespace

StrategySelectorImpl::StrategySelectorImpl(Configurations strategies,
                                           std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy)
    : strategies_(std::move(strategies)), defaultStrategy_(std::move(defaultStrategy)) {}

std::shared_ptr<durovoveziz::strategy::DownloadStrategy> StrategySelectorImpl::select(
    const std::string& uri, const std::shared_ptr<net::HttpHeaders>& headers) {
    // Starting from the default covers an empty list as well as a request no matcher accepts.
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> chosen = defaultStrategy_;
    for (const auto& configuration : strategies_) {
        if (configuration->getMatcher()->matches(uri, headers)) {
            chosen = configuration->getStrategy();
            break;
        }
    }
    // A null default strategy goes back to the caller as null; only the log text replaces it.
    LOG4CXX_DEBUG(logger(), "Employing download strategy '" << (chosen ? chosen->getId() : std::string("null"))
                                                            << "' for authority URI " << uri);
    return chosen;
}

// One entry per configuration, so equal patterns appear more than once.
std::vector<std::string> StrategySelectorImpl::getUriMatchPatterns() {
    std::vector<std::string> patterns;
    patterns.reserve(strategies_.size());
    for (const auto& configuration : strategies_)
        patterns.push_back(configuration->getMatcher()->getUriMatch()->getPatternText());
    return patterns;
}

}  // namespace tandrix::strategy
