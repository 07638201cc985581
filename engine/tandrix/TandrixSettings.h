#pragma once
// The product's deployment settings: the maker's domain and hosts, the
// support contact and the local host name. Each has a built-in value that
// a system property of the same name replaces ("-X" on the command line
// sets them); the built-in hosts lie under a reserved domain, so an engine
// whose deployment does not name its hosts fetches nothing from a stranger.

#include <string>

namespace tandrix {

class TandrixSettings {
public:
    TandrixSettings() = delete;

    static constexpr const char* MAKER_DOMAIN_PROPERTY = "tandrix.makerDomain";
    static constexpr const char* POLICY_HOST_PROPERTY = "tandrix.policyHost";
    static constexpr const char* STATISTICS_HOST_PROPERTY = "tandrix.statisticsHost";
    static constexpr const char* SUPPORT_CONTACT_PROPERTY = "tandrix.supportContact";
    static constexpr const char* LOCAL_HOST_NAME_PROPERTY = "tandrix.localHostName";
    static constexpr const char* MORE_INFO_URL_PROPERTY = "tandrix.moreInfoUrl";

    static constexpr const char* DEFAULT_MAKER_DOMAIN = "korvane.example";
    static constexpr const char* DEFAULT_POLICY_HOST = "services.korvane.example";
    static constexpr const char* DEFAULT_STATISTICS_HOST = "stats.korvane.example";
    static constexpr const char* DEFAULT_SUPPORT_CONTACT = "support@korvane.example";
    static constexpr const char* DEFAULT_LOCAL_HOST_NAME = "localhost";

    static std::string getMakerDomain();
    // The host of the maker's policy web service.
    static std::string getPolicyHost();
    // "http://" + the policy host.
    static std::string getPolicyServiceUrl();
    static std::string getStatisticsHost();
    static std::string getSupportContact();
    static std::string getLocalHostName();
    // The page a rate balloon links to.
    static std::string getMoreInfoUrl();
};

}  // namespace tandrix
