#pragma once
// Turns a request into the ordered sources of its download (authority first)
// and hands a running client its further sources. The request policy
// implements it; the cache context only keeps the instance the engine
// start-up sets.
//
// sourcesFor(uri, context): the sources of the kind the context asks for;
//   for the authority kind the first one is the download's authority (an
//   empty list means the request cannot be served).
// addSources(authority, headers, sources, client): adds the sources to the
//   running client (gateway sources when the client is built, mirrors once
//   the authority answered).

#include "durovoveziz/DurovoVezizUrlCustomizer.h"

#include <memory>
#include <string>
#include <vector>

namespace kelvra {
class KelvraClient;
}

namespace durovoveziz {

class Source;

class SourceManager {
public:
    virtual ~SourceManager() = default;

    virtual std::vector<std::shared_ptr<Source>> sourcesFor(
        const std::string& uri, const DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) = 0;
    virtual void addSources(const std::shared_ptr<Source>& authority, const std::shared_ptr<net::HttpHeaders>& headers,
                            const std::vector<std::shared_ptr<Source>>& sources,
                            const std::shared_ptr<kelvra::KelvraClient>& client) = 0;

protected:
    SourceManager() = default;
    SourceManager(const SourceManager&) = default;
    SourceManager& operator=(const SourceManager&) = default;
};

}  // namespace durovoveziz
