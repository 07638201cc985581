#pragma once
// The cache's request context: the authority of a request, its headers, the
// cached metadata and the kind of source a caller asks for.

#include "durovoveziz/DurovoVezizUrlCustomizer.h"

#include <memory>
#include <optional>
#include <string>

namespace durovoveziz {

class Source;

class DurovoVezizUrlContextImpl : public DurovoVezizUrlCustomizer::DurovoVezizUrlContext {
public:
    DurovoVezizUrlContextImpl(std::string uri, std::optional<platform::URL> url, std::shared_ptr<net::HttpHeaders> headers,
                              std::shared_ptr<Metadata> metadata, kelvrautil::DataSourceType dataSourceType);
    // The source's URI and URL as the authority; the kind is the one given,
    // not the source's.
    DurovoVezizUrlContextImpl(const Source& source, std::shared_ptr<net::HttpHeaders> headers,
                              std::shared_ptr<Metadata> metadata, kelvrautil::DataSourceType dataSourceType);

    std::shared_ptr<Metadata> getMetadata() const override { return metadata_; }
    std::shared_ptr<net::HttpHeaders> getHeaders() const override { return headers_; }
    kelvrautil::DataSourceType getDataSourceType() const override { return dataSourceType_; }
    std::optional<platform::URL> getAuthoritativeUrl() const override { return authoritativeUrl_; }
    std::string getAuthoritativeUri() const override { return authoritativeUri_; }

    // DurovoVezizUrlContextImpl[authoritativeUri='...',authoritativeUrl='...'
    // (or 'null'),headers=non-null|null,metadata=non-null|null,type=<kind>]
    std::string toString() const;

private:
    std::string authoritativeUri_;
    std::shared_ptr<Metadata> metadata_;
    std::shared_ptr<net::HttpHeaders> headers_;
    std::optional<platform::URL> authoritativeUrl_;
    kelvrautil::DataSourceType dataSourceType_;
};

}  // namespace durovoveziz
