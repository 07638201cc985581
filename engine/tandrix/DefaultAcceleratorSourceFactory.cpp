/*
 * Supplies only supplemental mirrors, built by the base class with the current URL customizer; the
 * other two source kinds are empty lists. Two locks split the state: customizerLock_ guards the
 * customizer pointer, and lock_ runs mirror lookups one at a time.
 */
#include "tandrix/DefaultAcceleratorSourceFactory.h"

#include "tandrix/CookiePassingUrlCustomizer.h"
#include "tandrix/NopThrottleFactory.h"

#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.DefaultAcceleratorSourceFactory");
    return log;
}

}  // namespace

DefaultAcceleratorSourceFactory::DefaultAcceleratorSourceFactory()
    : urlCustomizer_(std::make_shared<CookiePassingUrlCustomizer>(std::make_shared<NopThrottleFactory>())) {}

void DefaultAcceleratorSourceFactory::setThrottleFactory(
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory) {
    // Built before locking; only the pointer swap needs the lock.
    auto customizer = std::make_shared<CookiePassingUrlCustomizer>(std::move(throttleFactory));
    std::lock_guard<std::mutex> guard(customizerLock_);
    urlCustomizer_ = std::move(customizer);
}

std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> DefaultAcceleratorSourceFactory::getUrlCustomizer() {
    std::lock_guard<std::mutex> guard(customizerLock_);
    return urlCustomizer_;
}

DefaultAcceleratorSourceFactory::SourceList DefaultAcceleratorSourceFactory::getSupplementalMirrorsFor(
    const std::string& uri, const UrlContext& context) {
    // This shared copy keeps the customizer alive if setThrottleFactory replaces it during the
    // lookup. Taking it before lock_ means the two locks are not held together.
    auto customizer = getUrlCustomizer();
    std::lock_guard<std::mutex> guard(lock_);
    return supplementalMirrors(uri, context, *customizer, logger());
}

DefaultAcceleratorSourceFactory::SourceList DefaultAcceleratorSourceFactory::getGatewaySourcesFor(const UrlContext&) {
    return {};
}

DefaultAcceleratorSourceFactory::SourceList DefaultAcceleratorSourceFactory::getExplictMirrorsFor(const std::string&,
                                                                                                 const UrlContext&) {
    return {};
}

}  // namespace tandrix
