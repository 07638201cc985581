/*
 * Collects the parameters seen for each URL in nested maps: URL to record, name to known values.
 * Adding merges into what is there, and reading copies it out into plain Params. Both run under
 * one monitor, which the URL map also receives, so its own timed work and these methods can share
 * a lock.
 */
#include "tandrix/TandrixParameterContext.h"

#include "durovoveziz/DurovoVezizUtil.h"

#include "platform/Logging.h"

#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixParameterContext");
    return log;
}

}  // namespace

TandrixParameterContext::TandrixParameterContext(std::shared_ptr<::util::NameableTimer> timer, int32_t maxUrls,
                                                 int64_t scrubPeriod)
    : mutex_(std::make_shared<platform::Monitor>()) {
    using Map = ::util::TimedLruMap<std::string, std::shared_ptr<Record>>;
    // Without a timer from the caller, the map is built by its constructor that takes none.
    tempMirrors_ = timer ? std::make_unique<Map>(std::move(timer), maxUrls, scrubPeriod)
                         : std::make_unique<Map>(maxUrls, scrubPeriod);
    tempMirrors_->setMutex(mutex_);
}

// The map goes first, without the mutex held (see TimedLruMap).
TandrixParameterContext::~TandrixParameterContext() { tempMirrors_.reset(); }

void TandrixParameterContext::addParams(const std::string& url, const Params& params) {
    // Held across lookup and insertion, so two threads adding the same URL can't each create a
    // record and lose one set of values.
    platform::Synchronized sync(*mutex_);
    LOG4CXX_DEBUG(logger(), "addParams(url='" << url << "',params=" << util::TandrixUtil::toString(params) << ")");
    std::shared_ptr<Record> record;
    if (auto* found = tempMirrors_->find(url)) {
        record = *found;
    } else {
        record = std::make_shared<Record>(MAX_NAMES);
        tempMirrors_->put(url, record);
    }
    for (const auto& [name, values] : params) {
        std::shared_ptr<Values> known;
        if (auto* found = record->find(name)) {
            known = *found;
        } else {
            known = std::make_shared<Values>(MAX_VALUES);
            record->put(name, known);
        }
        // The value is its own key, so adding "a" twice leaves one entry, and a later "b" joins
        // it.
        for (const auto& value : values) known->put(value, value);
    }
}

void TandrixParameterContext::addParams(const std::string& url, const std::string& annotatedUrl) {
    Params params;
    util::TandrixUtil::extractTandrixParams(annotatedUrl, params);
    // No lock is needed while parsing into the local params; the overload takes it.
    addParams(url, params);
}

TandrixParameterContext::Params TandrixParameterContext::getParams(const std::string& url) {
    platform::Synchronized sync(*mutex_);
    Params params;
    // An unknown URL gives empty Params, and no record is created for it.
    auto* found = tempMirrors_->find(url);
    if (found == nullptr) {
        LOG4CXX_DEBUG(logger(), "No params for " << url);
        return params;
    }
    for (const auto& [name, values] : **found) {
        auto& list = params[name];
        for (const auto& entry : *values) list.push_back(entry.first);
    }
    LOG4CXX_DEBUG(logger(), "Params for " << url << ": " << util::TandrixUtil::toString(params));
    return params;
}

double TandrixParameterContext::getGoalThrottleRate(const std::string& url) {
    // The monitor is already released when the rate is worked out, since getParams returns a copy.
    return durovoveziz::DurovoVezizUtil::getRate(getParams(url), "goalkbps");
}

}  // namespace tandrix
