/*
 * Treats URLs in two independent ways. One strips a "vrell." host prefix and reports it as an
 * annotation, unless the DNS probe behind dnsCache_ finds that the prefixed name exists. The other
 * wraps a source URL for its kind of data source: first with the throttle that throttleFactory_
 * gives for the authority URI, then with a redirect setting where the process default differs.
 * Input that cannot be handled is logged and comes back as it was.
 */
#include "tandrix/DefaultTandrixUrlCustomizer.h"

#include "tandrix/SystemHostResolver.h"
#include "tandrix/util/TandrixUtil.h"
#include "throttle/ThrottleHttpURLConnection.h"
#include "util/NetUtil.h"

#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"

#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.DefaultTandrixUrlCustomizer");
    return log;
}

}  // namespace

DefaultTandrixUrlCustomizer::DefaultTandrixUrlCustomizer(
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory)
    : DefaultTandrixUrlCustomizer(std::move(throttleFactory), SystemHostResolver::getDefault()) {}

DefaultTandrixUrlCustomizer::DefaultTandrixUrlCustomizer(
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory, std::shared_ptr<HostResolver> resolver)
    : dnsCache_(std::move(resolver)), throttleFactory_(std::move(throttleFactory)) {}

// Each early return hands back the URL as it came and leaves the annotations alone, so the
// annotation is set exactly when the prefix was removed.
std::string DefaultTandrixUrlCustomizer::extractAnnotations(const std::string& url,
                                                            std::map<std::string, std::string>& annotations) {
    util::TandrixUtil::VrellSplit split;
    if (!util::TandrixUtil::splitVrellHost(url, split)) {
        LOG4CXX_WARN(logger(), "not a parseable URL: " << url);
        return url;
    }
    if (!split.prefixed) return url;
    std::string stripped = std::string(split.scheme) + std::string(split.rest);
    std::string host;
    try {
        host = platform::URL(stripped).getHost();
    } catch (const platform::MalformedURLException& e) {
        LOG4CXX_WARN(logger(), "not a parseable URL: " << url << ": " << platform::describe(e));
        return url;
    }
    // The probe needs a name to put behind "vrell.", so a URL without a host ends here.
    if (host.empty()) {
        LOG4CXX_WARN(logger(), "not a parseable URL: " << url << ": no host");
        return url;
    }
    // The host goes in without its prefix: for "vrell.host.tld" the argument is "host.tld".
    if (dnsCache_.existsVrellHostname(host)) {
        LOG4CXX_DEBUG(logger(), "vrell domain exists: vrell." << host);
        return url;
    }
    annotations["X-Vrell-Control"] = "do-vrell";
    LOG4CXX_DEBUG(logger(), "extractAnnotations(" << url << ") => " << stripped);
    return stripped;
}

platform::URL DefaultTandrixUrlCustomizer::customizeUrl(const platform::URL& url, Context* context) {
    // The cast gives null for a null context as well as for one of another type.
    auto* ctx = dynamic_cast<durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext*>(context);
    if (ctx == nullptr) {
        LOG4CXX_WARN(logger(), "No context information available for: " << url.toExternalForm());
        return url;
    }
    const std::string authority = ctx->getAuthoritativeUri();
    LOG4CXX_DEBUG(logger(), "customizeUrl(url=" << url.toExternalForm() << ",authoritativeUri=" << authority << ")");
    const DataSourceType type = ctx->getDataSourceType();

    platform::URL result = url;
    // The factory may be null, and so may the throttle it returns; in both cases the URL stays
    // unthrottled.
    if (isIn(THROTTLED_TYPES, type) && throttleFactory_) {
        if (auto throttle = throttleFactory_->createDownloadThrottle(authority))
            result = throttle::ThrottleHttpURLConnection::createThrottledUrl(result, std::move(throttle));
    }

    // A redirect wrapper is added only where the kind and the process default disagree. It goes
    // around result, not url, or the throttle would be lost.
    const bool follow = isIn(FOLLOW_REDIRECT_TYPES, type);
    const bool byDefault = platform::HttpURLConnection::getFollowRedirects();
    if (follow && !byDefault) {
        LOG4CXX_DEBUG(logger(), "enabling redirects for: " << url.toExternalForm());
        return ::util::NetUtil::createNoDefaultRedirectUrl(result, true);
    }
    if (!follow && byDefault) {
        LOG4CXX_DEBUG(logger(), "disabling redirects for: " << url.toExternalForm());
        return ::util::NetUtil::createNoDefaultRedirectUrl(result, false);
    }
    return result;
}

}  // namespace tandrix
