#pragma once
// A component of the cache context: rewrites the URLs of a download's
// sources and strips the engine's annotations from request URLs.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.
//
// For each request the cache connection calls extractAnnotations with the
// request URI and an empty map, goes on with the URI it returns and answers
// with the map's entries as response headers. The source manager turns each
// source's URI into a URL with createUrl and wraps it with customizeUrl,
// passing a DurovoVezizUrlContext as the context.

#include "kelvrautil/DataSourceType.h"
#include "net/HttpHeaders.h"
#include "net/UrlCustomizer.h"
#include "platform/URL.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace durovoveziz {

class DurovoVezizContext;
class Metadata;

class DurovoVezizUrlCustomizer : public net::UrlCustomizer {
public:
    // The request context handed to source managers, source factories and
    // customizers: the authority, the request, the cached metadata, and the
    // kind of source asked for.
    class DurovoVezizUrlContext : public net::UrlCustomizer::Context {
    public:
        // The cached metadata of the URI, or null.
        virtual std::shared_ptr<Metadata> getMetadata() const = 0;
        // The browser's request headers, or null.
        virtual std::shared_ptr<net::HttpHeaders> getHeaders() const = 0;
        virtual kelvrautil::DataSourceType getDataSourceType() const = 0;
        virtual std::optional<platform::URL> getAuthoritativeUrl() const = 0;
        virtual std::string getAuthoritativeUri() const = 0;
    };

    virtual ~DurovoVezizUrlCustomizer() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;

    // The URL text to use as the authority URL; the annotations found go
    // into the map (header name -> value).
    virtual std::string extractAnnotations(const std::string& url, std::map<std::string, std::string>& annotations) = 0;

protected:
    DurovoVezizUrlCustomizer() = default;
    DurovoVezizUrlCustomizer(const DurovoVezizUrlCustomizer&) = default;
    DurovoVezizUrlCustomizer& operator=(const DurovoVezizUrlCustomizer&) = default;
};

}  // namespace durovoveziz
