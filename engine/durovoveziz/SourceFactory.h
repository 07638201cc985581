#pragma once
// The sources of one download strategy: the URL customizer its source URLs go
// through, its mirrors and gateway sources for a request, and how many
// parallel copies of each kind of source a download holds.

#include "durovoveziz/DurovoVezizUrlCustomizer.h"
#include "kelvrautil/DataSourceType.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace durovoveziz {

class Source;

class SourceFactory {
public:
    using SourceList = std::vector<std::shared_ptr<Source>>;

    virtual ~SourceFactory() = default;

    virtual std::shared_ptr<DurovoVezizUrlCustomizer> getUrlCustomizer() = 0;
    // Vrell mirrors.
    virtual SourceList getSupplementalMirrorsFor(const std::string& uri,
                                                 const DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) = 0;
    virtual int32_t getMultiplicity(const kelvrautil::DataSourceType& type) = 0;
    // Metadata sources.
    virtual SourceList getGatewaySourcesFor(const DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) = 0;
    // External mirrors.
    virtual SourceList getExplictMirrorsFor(const std::string& uri,
                                            const DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) = 0;

protected:
    SourceFactory() = default;
    SourceFactory(const SourceFactory&) = default;
    SourceFactory& operator=(const SourceFactory&) = default;
};

}  // namespace durovoveziz
