#pragma once
// The source factory of strategies that download from the authority alone:
// no mirrors and no gateway sources, and one multiplicity for every kind
// (default 8), so the authority is fetched over up to that many connections.
// Its customizer passes the browser's cookies to the authority and never
// throttles.
//
// setMultiplicity(text): a decimal number from 0 to MAX_MULTIPLICITY, else
// platform::NumberFormatException and the old value stays.

#include "tandrix/AbstractSourceFactory.h"

#include <memory>
#include <mutex>

namespace tandrix::strategy {

class MirrorlessSourceFactory : public AbstractSourceFactory {
public:
    static constexpr int32_t DEFAULT_MULTIPLICITY = 8;

    MirrorlessSourceFactory();

    using AbstractSourceFactory::setMultiplicity;
    void setMultiplicity(const std::string& text);
    int32_t getMultiplicity(const DataSourceType& type) override;

    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override { return urlCustomizer_; }
    SourceList getSupplementalMirrorsFor(const std::string& uri, const UrlContext& context) override;
    SourceList getGatewaySourcesFor(const UrlContext& context) override;
    SourceList getExplictMirrorsFor(const std::string& uri, const UrlContext& context) override;

private:
    std::mutex lock_;
    std::mutex multiplicityLock_;
    int32_t multiplicity_ = DEFAULT_MULTIPLICITY;
    const std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> urlCustomizer_;
};

}  // namespace tandrix::strategy
