#pragma once
// The source factory of the accelerator strategies of the strategy document:
// the vrell mirrors of the mirror builder, no explicit mirrors and no
// gateway sources, and a multiplicity per kind as the document sets it
// (default 1). Its customizer passes the browser's cookies to the authority
// and reads every throttled source through the strategy's download throttle
// (setThrottleFactory; never throttled until one is set).

#include "tandrix/AbstractSourceFactory.h"

#include <memory>
#include <mutex>

namespace durovoveziz::strategy {
class ThrottleFactory;
}

namespace tandrix {

class DefaultAcceleratorSourceFactory : public AbstractSourceFactory {
public:
    DefaultAcceleratorSourceFactory();

    // A new customizer over the given throttle factory.
    void setThrottleFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory);

    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override;
    SourceList getSupplementalMirrorsFor(const std::string& uri, const UrlContext& context) override;
    SourceList getGatewaySourcesFor(const UrlContext& context) override;
    SourceList getExplictMirrorsFor(const std::string& uri, const UrlContext& context) override;

private:
    std::mutex lock_;
    mutable std::mutex customizerLock_;
    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> urlCustomizer_;
};

}  // namespace tandrix
