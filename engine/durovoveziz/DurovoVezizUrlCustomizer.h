#pragma once
// A component of the cache context: rewrites the URLs of a download's
// sources and strips the engine's annotations from request URLs.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace durovoveziz {

class DurovoVezizContext;

class DurovoVezizUrlCustomizer {
public:
    virtual ~DurovoVezizUrlCustomizer() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;

protected:
    DurovoVezizUrlCustomizer() = default;
    DurovoVezizUrlCustomizer(const DurovoVezizUrlCustomizer&) = default;
    DurovoVezizUrlCustomizer& operator=(const DurovoVezizUrlCustomizer&) = default;
};

}  // namespace durovoveziz
