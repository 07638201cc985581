/*
 * Serves the welcome and status pages of the configuration host and keeps the byte counts that the
 * status page shows. addBytesByIp feeds the counters, and getDebugInfo reads them back through a
 * snapshot, so the counters' own lock is the only one taken here. Cache location, port and version
 * are fixed at construction, while age and addresses are asked of the loader for each page. In
 * handle, a request for another host leaves unmarked and unchanged for the handlers behind.
 */
#include "tandrix/TandrixConfigHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixSettings.h"
#include "tandrix/util/TandrixUtil.h"
#include "util/NetUtil.h"

#include <boost/regex.hpp>

#include <any>
#include <cctype>
#include <sstream>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixConfigHandler");
    return l;
}

bool isGet(const std::string& method) {
    return method.size() == 3 && std::toupper(static_cast<unsigned char>(method[0])) == 'G' &&
           std::toupper(static_cast<unsigned char>(method[1])) == 'E' &&
           std::toupper(static_cast<unsigned char>(method[2])) == 'T';
}

// A property set to empty text counts as absent, so clearing a setting brings the fallback back.
std::string setting(const char* name, const std::string& fallback) {
    auto value = platform::SystemProperties::getProperty(name);
    return value && !value->empty() ? *value : fallback;
}

// A client that leaves early is routine, hence the debug level. The close has its own try block,
// so it is attempted after a failed write as well.
void writeQuietly(httpserver::HttpResponse& response, const std::string& text) {
    auto& out = response.getOutputStream();
    try {
        out.write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
        out.flush();
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Status page not written: " << e.getMessage());
    }
    try {
        out.close();
    } catch (const platform::IOException&) {
    }
}

}  // namespace

// ---- the counters ----

void TandrixConfigHandler::IpsToBytesMap::add(const std::string& ip, int64_t bytes) {
    // One lock covers the total and the per-address entry, so a snapshot cannot catch one updated
    // without the other.
    std::lock_guard<std::mutex> lock(lock_);
    // Saturating: a count that would overflow stays at the largest value.
    auto addTo = [](int64_t& sum, int64_t n) {
        // The builtin stores the wrapped sum even when it reports an overflow, so that value is
        // replaced at once. The sign of n tells which end was passed: INT64_MAX - 5 plus 10 gives
        // INT64_MAX.
        if (__builtin_add_overflow(sum, n, &sum)) sum = n > 0 ? INT64_MAX : INT64_MIN;
    };
    addTo(totalBytesUploaded_, bytes);
    // The pointer leads into the map, so it is used only under the lock and before anything is
    // inserted.
    int64_t* count = map_.find(ip);
    if (count != nullptr) {
        addTo(*count, bytes);
    } else {
        map_.put(ip, bytes);
    }
}

int64_t TandrixConfigHandler::IpsToBytesMap::get(const std::string& ip) {
    std::lock_guard<std::mutex> lock(lock_);
    // An address that was never counted reads as 0, the same as one counted with no bytes.
    return map_.get(ip).value_or(0);
}

std::pair<std::vector<std::pair<std::string, int64_t>>, int64_t> TandrixConfigHandler::IpsToBytesMap::snapshot()
    const {
    // The entries are copied out so that the caller can format them without the lock and does not
    // hold up add meanwhile.
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::pair<std::string, int64_t>> entries;
    entries.reserve(map_.size());
    for (const auto& [ip, bytes] : map_) entries.emplace_back(ip, bytes);
    // The return value is built before the lock is released, so the total belongs to the same
    // moment as the entries.
    return {std::move(entries), totalBytesUploaded_};
}

// ---- the handler ----

TandrixConfigHandler::TandrixConfigHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                           const httpcache::HttpCacheParameters& params)
    : context_(std::move(context)),
      cacheLocation_(params.getCacheFile() ? params.getCacheFile()->string() : ""),
      port_(params.getHttpPort()),
      version_(params.getVersionString().value_or("")) {
    // Without a context, or without a loader in it, loader_ stays null and the handler still
    // works; getDebugInfo tests for that.
    if (context_) {
        try {
            // any_cast needs the exact stored type: the attribute must hold a shared_ptr to
            // TandrixLoader, and an empty attribute or a raw pointer ends in the catch.
            loader_ = std::any_cast<std::shared_ptr<TandrixLoader>>(context_->getAttribute(TandrixLoader::ATTRIBUTE_KEY));
        } catch (const std::bad_any_cast&) {
            LOG4CXX_WARN(logger(), "The cache context holds no loader; the status page shows no age or addresses");
        }
    }
}

void TandrixConfigHandler::addBytesByIp(const std::string& ip, int64_t bytes) { ipsToBytes_.add(ip, bytes); }

// Puts the request back into the absolute form that the host pattern is matched against. Port 8080
// adds ":8080", while 0 or a negative port adds nothing, and an empty query adds no lone question
// mark.
std::string TandrixConfigHandler::requestUriText(const httpserver::HttpRequest& request) {
    std::string text = request.getScheme() + "://" + request.getHost();
    if (request.getPort() > 0) text += ":" + std::to_string(request.getPort());
    text += request.getPath();
    if (request.getQuery() && !request.getQuery()->empty()) text += "?" + *request.getQuery();
    return text;
}

::util::HtmlDump::Value TandrixConfigHandler::getDebugInfo() {
    using Value = ::util::HtmlDump::Value;
    // Taken once at the start, so the entries and the total on one page agree even while transfers
    // go on.
    auto [entries, total] = ipsToBytes_.snapshot();
    std::vector<Value::Entry> served;
    served.reserve(entries.size());
    for (auto& [ip, bytes] : entries) served.emplace_back(Value(ip), Value(bytes));
    std::vector<Value::Entry> general;
    general.emplace_back("cache location", Value(cacheLocation_));
    general.emplace_back("port", Value(std::to_string(port_)));
    general.emplace_back("version", Value(version_));
    general.emplace_back("bytes-served", Value::map(std::move(served)));
    general.emplace_back("total-uploaded-bytes", Value(total));
    if (loader_) {
        // The division drops the fraction: an age of 61999 shows as "61 seconds".
        general.emplace_back("age", Value(std::to_string(loader_->getAge() / 1000) + " seconds"));
        std::vector<Value> ips;
        for (const auto& address : loader_->getMyIpAddresses()) ips.emplace_back("/" + address.to_string());
        general.emplace_back("self-ips", Value::list(std::move(ips)));
    } else {
        // The keys stay, with empty values, so the page keeps the same rows with or without a
        // loader.
        general.emplace_back("age", Value());
        general.emplace_back("self-ips", Value());
    }
    return Value::map({{"general", Value::map(std::move(general))}});
}

std::string TandrixConfigHandler::welcomePage() {
    // The fallback for all three settings below; each can be overridden by itself.
    const std::string maker = TandrixSettings::getMakerDomain();
    const std::string domain =
        setting(tandrix::util::TandrixUtil::DOMAIN_PROPERTY, maker);
    // The default ends in a slash because "css/welcome.css" is appended to it directly; a
    // configured site URL needs the slash as well.
    const std::string site = setting(SITE_URL_PROPERTY, "http://www." + maker + "/");
    const std::string showcase = setting(SHOWCASE_URL_PROPERTY, "http://www." + maker + "/showcase.html");
    // Settings land in attributes and text: escaped, quotes included.
    auto e = [](const std::string& text) { return httpserver::HttpResponse::escapeHtml(text); };
    // The delay of 10 in the refresh tag and the words "In ten seconds" further down state the
    // same time and have to be changed together.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\" "
           "xml:lang=\"en\" lang=\"en\"><head><title>Korvane is running</title>"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />"
           "<meta http-equiv=\"refresh\" content=\"10;url=" +
           e(showcase) + "\" /><link rel=\"stylesheet\" type=\"text/css\" href=\"" + e(site) +
           "css/welcome.css\" /></head><body><div id=\"main\"><h1>Korvane is running</h1>"
           "<p>The Korvane download accelerator is installed and running on this computer.</p>"
           "<p>Korvane uses the host <strong>config." +
           e(domain) +
           "</strong> for its configuration and status display; requests for it never leave this computer.</p>"
           "<p>In ten seconds your browser will take you to the <a href=\"" +
           e(showcase) + "\">Korvane showcase</a>.</p><ul><li>Downloads from several sources at once</li>"
           "<li>Resumes interrupted downloads where they stopped</li>"
           "<li>Keeps what you fetched close at hand for the next time</li></ul></div>"
           "<div id=\"footer\"><p>Korvane by <a href=\"" +
           e(site) + "\">Ravaziv Adazizod</a></p></div></body></html>";
}

void TandrixConfigHandler::handle(const std::string& pathInContext, const std::string&,
                                  httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    // The reverse of the API handler's rule: that one leaves requests naming a host alone, this
    // one takes only those.
    if (request.getHost().empty()) return;
    const auto& patterns = tandrix::util::TandrixUtil::hostPatterns();
    // A cheap prefix test that spares requests for other hosts the building of the text and the
    // regular expression.
    if (!request.getHost().starts_with(patterns.configHost)) return;
    // regex_search accepts a match anywhere unless the pattern is anchored, and match_single_line
    // keeps ^ and $ to the ends of the whole text instead of any line break inside it.
    if (!boost::regex_search(requestUriText(request), patterns.config, boost::match_single_line)) return;
    // Tested only after the host has matched, so a remote client's requests for other hosts pass
    // through instead of getting a 403.
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        response.sendError(403, "local access only");
        return;
    }
    if (!isGet(request.getMethod())) {
        response.sendError(400, "unsupported method: " + request.getMethod());
        return;
    }
    // From here on the request is ours, even if writing the page fails.
    request.setHandled(true);
    response.setHeader("Content-Type", "text/html");
    // Paths that merely begin with "/welcome" get this page too; every other path on the host gets
    // the status page.
    if (pathInContext.rfind("/welcome", 0) == 0) {
        // The text depends on the current settings, so browsers and caches are told not to keep a
        // copy.
        response.addHeader("Cache-Control", "no-store, no-cache, must-revalidate");
        writeQuietly(response, welcomePage());
        return;
    }
    // The page is built completely in memory first, so an exception while collecting the values
    // comes before any of the body has been written.
    std::ostringstream page;
    ::util::HtmlDump::dump(getDebugInfo(), page, true);
    writeQuietly(response, page.str());
}

}  // namespace tandrix
