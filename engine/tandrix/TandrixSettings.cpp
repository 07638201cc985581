/*
 * Looks up the deployment settings in the system properties on every call and keeps no copy, so a
 * built-in value applies only while its property has none.
 */
#include "tandrix/TandrixSettings.h"

#include "platform/SystemProperties.h"

namespace tandrix {

namespace {

// An empty property counts as unset, so a blank value cannot produce an empty host.
std::string setting(const char* name, const std::string& fallback) {
    auto value = platform::SystemProperties::getProperty(name);
    return value && !value->empty() ? *value : fallback;
}

}  // namespace

std::string TandrixSettings::getMakerDomain() { return setting(MAKER_DOMAIN_PROPERTY, DEFAULT_MAKER_DOMAIN); }
std::string TandrixSettings::getPolicyHost() { return setting(POLICY_HOST_PROPERTY, DEFAULT_POLICY_HOST); }
std::string TandrixSettings::getPolicyServiceUrl() { return "http://" + getPolicyHost(); }
std::string TandrixSettings::getStatisticsHost() { return setting(STATISTICS_HOST_PROPERTY, DEFAULT_STATISTICS_HOST); }
std::string TandrixSettings::getSupportContact() { return setting(SUPPORT_CONTACT_PROPERTY, DEFAULT_SUPPORT_CONTACT); }
std::string TandrixSettings::getLocalHostName() { return setting(LOCAL_HOST_NAME_PROPERTY, DEFAULT_LOCAL_HOST_NAME); }
// The fallback page follows the maker domain; the policy and statistics hosts do not.
std::string TandrixSettings::getMoreInfoUrl() {
    return setting(MORE_INFO_URL_PROPERTY, "http://www." + getMakerDomain() + "/accelerated.html");
}

}  // namespace tandrix
