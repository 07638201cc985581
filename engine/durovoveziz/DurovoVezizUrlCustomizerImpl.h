#pragma once
// The cache's own URL customizer, used when none was installed: URLs pass
// unchanged, texts are parsed as absolute URLs, annotations are left in the
// URL. The request policy's customizers derive from it.

#include "durovoveziz/DurovoVezizUrlCustomizer.h"

namespace durovoveziz {

class DurovoVezizUrlCustomizerImpl : public DurovoVezizUrlCustomizer {
public:
    void setContext(const std::shared_ptr<DurovoVezizContext>& context) override;
    // The text unchanged; the map untouched.
    std::string extractAnnotations(const std::string& url, std::map<std::string, std::string>& annotations) override;
    // The URL unchanged.
    platform::URL customizeUrl(const platform::URL& url, Context* context) override;
    // platform::MalformedURLException for text that is no absolute URL.
    platform::URL createUrl(const std::string& text, Context* context) override;
};

}  // namespace durovoveziz
