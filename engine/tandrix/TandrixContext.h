#pragma once
// The engine's cache context: the cache's context with the per-URL download
// parameters taken from request annotations.

#include "durovoveziz/DurovoVezizContext.h"

#include <memory>

namespace tandrix {

class TandrixParameterContext;

class TandrixContext : public durovoveziz::DurovoVezizContext {
public:
    TandrixContext() = default;
    ~TandrixContext() override;

    std::shared_ptr<TandrixParameterContext> getParameterContext() const;
    void setParameterContext(std::shared_ptr<TandrixParameterContext> parameterContext);

private:
    std::shared_ptr<TandrixParameterContext> parameterContext_;
};

}  // namespace tandrix
