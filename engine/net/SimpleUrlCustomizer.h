#pragma once
// The plain URL customizer: URLs pass unchanged, texts are parsed as absolute
// URLs. Subclasses override what they change.

#include "net/UrlCustomizer.h"

namespace net {

class SimpleUrlCustomizer : public UrlCustomizer {
public:
    platform::URL customizeUrl(const platform::URL& url, Context* context) override;
    // platform::MalformedURLException for text that is no absolute URL.
    platform::URL createUrl(const std::string& text, Context* context) override;
};

}  // namespace net
