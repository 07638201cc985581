#pragma once
// The accelerator strategies' URL customizer: as the default one, and the
// connections of the COOKIE_TYPES (the authority only) carry the browser's
// Cookie headers, each value as it came, in order. Mirrors, peers and
// gateways never see the user's cookies.

#include "tandrix/DefaultTandrixUrlCustomizer.h"

namespace tandrix {

class CookiePassingUrlCustomizer : public DefaultTandrixUrlCustomizer {
public:
    static constexpr std::array<DataSourceType, 1> COOKIE_TYPES = {DataSourceType::AUTHORITY};

    using DefaultTandrixUrlCustomizer::DefaultTandrixUrlCustomizer;

    platform::URL customizeUrl(const platform::URL& url, Context* context) override;
};

}  // namespace tandrix
