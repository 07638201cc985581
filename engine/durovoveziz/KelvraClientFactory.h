#pragma once
// A component of the cache context: makes the download client of a request.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace durovoveziz {

class DurovoVezizContext;

class KelvraClientFactory {
public:
    virtual ~KelvraClientFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;

protected:
    KelvraClientFactory() = default;
    KelvraClientFactory(const KelvraClientFactory&) = default;
    KelvraClientFactory& operator=(const KelvraClientFactory&) = default;
};

}  // namespace durovoveziz
