#pragma once
// A component of the cache context: makes the download client of a request.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include "platform/URL.h"
#include "util/Range.h"

#include <memory>
#include <optional>
#include <string>

namespace io {
class Raf;
}

namespace kelvra {
class KelvraClient;
class RangeDownloader;
}  // namespace kelvra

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
    // One ranged request (no range: headers only) of the URL into the data
    // file, its own event source, not started; the caller sets its header
    // verifier and registers its listeners before go(). A range downloader's
    // URL, file and range are fixed when it is made, so they are passed here.
    // Headers may be null (the context's default headers).
    virtual std::shared_ptr<kelvra::RangeDownloader> createRangeDownloader(
        const platform::URL& url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> range,
        std::shared_ptr<const net::HttpHeaders> headers) = 0;

protected:
    KelvraClientFactory() = default;
    KelvraClientFactory(const KelvraClientFactory&) = default;
    KelvraClientFactory& operator=(const KelvraClientFactory&) = default;
};

}  // namespace durovoveziz
