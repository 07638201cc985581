#pragma once
// A component of the cache context: makes the download client of a request.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>
#include <string>

namespace kelvra {
class KelvraClient;
}

namespace net {
class HttpHeaders;
}

namespace durovoveziz {

class DurovoVezizContext;
class Metadata;

class KelvraClientFactory {
public:
    virtual ~KelvraClientFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;
    // A client of one download, not started, without sources, verifiers or
    // listeners; the caller attaches them. Headers and metadata may be null.
    virtual std::shared_ptr<kelvra::KelvraClient> createKelvraClient(const std::string& uri,
                                                                     const std::shared_ptr<net::HttpHeaders>& headers,
                                                                     const std::shared_ptr<Metadata>& metadata) = 0;

protected:
    KelvraClientFactory() = default;
    KelvraClientFactory(const KelvraClientFactory&) = default;
    KelvraClientFactory& operator=(const KelvraClientFactory&) = default;
};

}  // namespace durovoveziz
