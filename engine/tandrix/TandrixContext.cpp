/*
 * Guards the parameter context pointer with the context's inherited lock, so one thread can
 * replace it while another reads and keeps its own shared copy.
 */
#include "tandrix/TandrixContext.h"

#include "tandrix/TandrixParameterContext.h"

namespace tandrix {

TandrixContext::~TandrixContext() = default;

std::shared_ptr<TandrixParameterContext> TandrixContext::getParameterContext() const {
    platform::Synchronized sync(getLock());
    return parameterContext_;
}

void TandrixContext::setParameterContext(std::shared_ptr<TandrixParameterContext> parameterContext) {
    platform::Synchronized sync(getLock());
    parameterContext_ = std::move(parameterContext);
}

}  // namespace tandrix
