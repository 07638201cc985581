/*
 * Passes everything through: extraction returns its input without touching the caller's map, and
 * both URL methods delegate to a temporary net::SimpleUrlCustomizer, so no state is kept between
 * calls and the context given to setContext is ignored.
 */
#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"

#include "net/SimpleUrlCustomizer.h"

namespace durovoveziz {

void DurovoVezizUrlCustomizerImpl::setContext(const std::shared_ptr<DurovoVezizContext>&) {}

std::string DurovoVezizUrlCustomizerImpl::extractAnnotations(const std::string& url,
                                                             std::map<std::string, std::string>&) {
    return url;
}

platform::URL DurovoVezizUrlCustomizerImpl::customizeUrl(const platform::URL& url, Context* context) {
    return net::SimpleUrlCustomizer().customizeUrl(url, context);
}

platform::URL DurovoVezizUrlCustomizerImpl::createUrl(const std::string& text, Context* context) {
    return net::SimpleUrlCustomizer().createUrl(text, context);
}

}  // namespace durovoveziz
