#pragma once
// A component of the cache context: makes the content verifier of a download.
//
// setContext(context) is called once by the context after its
// initialisation filled the defaults. The context owns its components, so an
// implementation that keeps the context keeps it weakly.

#include <memory>

namespace durovoveziz {

class DurovoVezizContext;

class ContentVerifierFactory {
public:
    virtual ~ContentVerifierFactory() = default;

    virtual void setContext(const std::shared_ptr<DurovoVezizContext>& context) = 0;

protected:
    ContentVerifierFactory() = default;
    ContentVerifierFactory(const ContentVerifierFactory&) = default;
    ContentVerifierFactory& operator=(const ContentVerifierFactory&) = default;
};

}  // namespace durovoveziz
