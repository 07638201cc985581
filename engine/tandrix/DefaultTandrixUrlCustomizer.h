#pragma once
// The default strategy's URL customizer.
//
// extractAnnotations decides what a "vrell." host prefix means: when the
// name "vrell." + host is a real server of the site (the DNS probe of
// TandrixDnsCache) the URL is fetched as named; otherwise the prefix is only
// the engine's mark, so it is removed and the download is annotated
// "X-Vrell-Control: do-vrell". URLs without the prefix pass unchanged. A
// failure of the name lookup other than "no such host" passes to the caller.
//
// customizeUrl wraps each source URL (its text unchanged): connections of the
// THROTTLED_TYPES read through the download throttle of the authority URI
// (shared by all sources of the download), and connections follow redirects
// exactly when their kind is one of FOLLOW_REDIRECT_TYPES, whatever the
// process-wide default. The authority, gateways (metadata sources) and
// content verification never follow one.

#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"
#include "durovoveziz/strategy/ThrottleFactory.h"
#include "kelvrautil/DataSourceType.h"
#include "tandrix/HostResolver.h"
#include "tandrix/TandrixDnsCache.h"

#include <array>
#include <memory>
#include <string>

namespace tandrix {

class DefaultTandrixUrlCustomizer : public durovoveziz::DurovoVezizUrlCustomizerImpl {
public:
    using DataSourceType = kelvrautil::DataSourceType;

    static constexpr std::array<DataSourceType, 5> THROTTLED_TYPES = {
        DataSourceType::AUTHORITY, DataSourceType::EXTERNAL_MIRROR, DataSourceType::VRELL_MIRROR,
        DataSourceType::LAN_PEER, DataSourceType::WAN_PEER};
    static constexpr std::array<DataSourceType, 4> FOLLOW_REDIRECT_TYPES = {
        DataSourceType::EXTERNAL_MIRROR, DataSourceType::VRELL_MIRROR, DataSourceType::LAN_PEER,
        DataSourceType::WAN_PEER};

    // Probes names through the process-wide system resolver.
    explicit DefaultTandrixUrlCustomizer(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory);
    DefaultTandrixUrlCustomizer(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory,
                                std::shared_ptr<HostResolver> resolver);

    // May add ("X-Vrell-Control", "do-vrell"). Fails as the name lookup fails.
    std::string extractAnnotations(const std::string& url, std::map<std::string, std::string>& annotations) override;
    // Without a DurovoVezizUrlContext the URL comes back unchanged (logged).
    platform::URL customizeUrl(const platform::URL& url, Context* context) override;

    template <size_t N>
    static bool isIn(const std::array<DataSourceType, N>& types, const DataSourceType& type) {
        for (const auto& t : types)
            if (t == type) return true;
        return false;
    }

    TandrixDnsCache& getDnsCache() { return dnsCache_; }
    const std::shared_ptr<durovoveziz::strategy::ThrottleFactory>& getThrottleFactory() const {
        return throttleFactory_;
    }

private:
    TandrixDnsCache dnsCache_;
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory_;
};

}  // namespace tandrix
