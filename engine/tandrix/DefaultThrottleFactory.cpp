/*
 * Turns the rate annotations of a URI into throttles. Both create methods read their rates through
 * getRate, which asks the current parameter context. Download throttles are then looked up or
 * stored in tempThrottles_ under cacheLock_, while client throttles are built afresh and never
 * stored.
 */
#include "tandrix/DefaultThrottleFactory.h"

#include "durovoveziz/DurovoVezizUtil.h"
#include "throttle/BasicThrottle.h"

#include "platform/Logging.h"

#include <algorithm>
#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.DefaultThrottleFactory");
    return log;
}

}  // namespace

DefaultThrottleFactory::DefaultThrottleFactory(std::shared_ptr<TandrixParameterContext> parameterContext,
                                               std::shared_ptr<::util::NameableTimer> timer)
    : parameterContext_(std::move(parameterContext)), cacheLock_(std::make_shared<platform::Monitor>()) {
    using Map = ::util::TimedLruMap<std::string, std::shared_ptr<throttle::Throttle>>;
    tempThrottles_ = timer ? std::make_unique<Map>(std::move(timer), MAX_THROTTLE_CACHE_SIZE, SCRUB_PERIOD)
                           : std::make_unique<Map>(MAX_THROTTLE_CACHE_SIZE, SCRUB_PERIOD);
    // The map works under the same monitor as createDownloadThrottle, so its own upkeep cannot run
    // between that method's find and put.
    tempThrottles_->setMutex(cacheLock_);
}

// The map goes first, without its mutex held (see TimedLruMap).
DefaultThrottleFactory::~DefaultThrottleFactory() { tempThrottles_.reset(); }

void DefaultThrottleFactory::setParameterContext(std::shared_ptr<TandrixParameterContext> parameterContext) {
    std::lock_guard<std::mutex> guard(contextLock_);
    parameterContext_ = std::move(parameterContext);
}

double DefaultThrottleFactory::getRate(const std::string& uri, const std::string& name) {
    std::shared_ptr<TandrixParameterContext> context;
    {
        // The pointer is copied under the lock and used after it, so a concurrent
        // setParameterContext neither waits for getParams nor frees the context in use.
        std::lock_guard<std::mutex> guard(contextLock_);
        context = parameterContext_;
    }
    if (!context) return 0.0;
    return durovoveziz::DurovoVezizUtil::getRate(context->getParams(uri), name);
}

std::shared_ptr<throttle::Throttle> DefaultThrottleFactory::createDownloadThrottle(const std::string& uri) {
    double goal = getRate(uri, "goalkbps");
    LOG4CXX_DEBUG(logger(), "goalKbps=" << goal);
    // Written as a negation so that NaN also means no throttle.
    if (!(goal > 0)) return nullptr;
    // Held across find and put: otherwise two sources asking at once could each make a throttle
    // and together exceed the goal.
    platform::Synchronized sync(*cacheLock_);
    if (auto* found = tempThrottles_->find(uri)) {
        LOG4CXX_DEBUG(logger(), "found throttle");
        return *found;
    }
    LOG4CXX_DEBUG(logger(), "created new throttle (rate=" << goal << ") for " << uri);
    // A goal of 800 kilobits per second becomes 100 bytes per millisecond.
    auto throttle = std::make_shared<throttle::BasicThrottle>(goal / 8);
    tempThrottles_->put(uri, throttle);
    return throttle;
}

std::shared_ptr<throttle::Throttle> DefaultThrottleFactory::createClientThrottle(const std::string& uri) {
    if (uri.empty()) return nullptr;
    // A rate at or below 0 is no limit, so it never overrules the other one.
    double goal = std::max(0.0, getRate(uri, "goalkbps"));
    double client = std::max(0.0, getRate(uri, "clientkbps"));
    // With goal 800 and client 400 the rate is 400, so 50 bytes per millisecond; with client 0 it
    // is 800, and with both 0 there is no throttle.
    double rate = goal == 0 ? client : client == 0 ? goal : std::min(goal, client);
    if (!(rate > 0)) return nullptr;
    return std::make_shared<throttle::BasicThrottle>(rate / 8);
}

}  // namespace tandrix
