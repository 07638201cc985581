#pragma once
// The engine's pages on the maker's "config" host (config.<domain>, which
// the auto-configuration script sends to the proxy port, so they arrive as
// proxy requests): "/welcome", a fixed page telling the user that the
// accelerator runs (never cached; after ten seconds it moves on to the
// maker's showcase page), and on every other path the status page, the
// engine's general information as nested tables (cache location, port,
// version, bytes served to each peer, total uploaded, age, own addresses).
//
// Only GET (any letter case) from this machine is answered: another client
// gets 403 "local access only", another method 400 "unsupported method: "
// and the method. Requests for other hosts, ports or in origin form go on.
//
// The handler also keeps the upload counters the status page shows: the
// peer server reports each answer to another machine through addBytesByIp.
// It is stored in the cache context under ATTRIBUTE_KEY to be found.
//
// Settings of the welcome page (system properties): "tandrix.showcaseUrl"
// (default http://www.<maker's domain>/showcase.html) and "tandrix.siteUrl"
// (default http://www.<maker's domain>/).

#include "httpserver/AbstractHttpHandler.h"
#include "util/HtmlDump.h"
#include "util/LruMap.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace httpcache {
class HttpCacheParameters;
}

namespace tandrix {

class TandrixLoader;

class TandrixConfigHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.tandrix.TandrixConfigHandler";
    static constexpr const char* SHOWCASE_URL_PROPERTY = "tandrix.showcaseUrl";
    static constexpr const char* SITE_URL_PROPERTY = "tandrix.siteUrl";

    // Bytes served per client address: at most MAX_ENTRIES addresses, the
    // least recently touched (reported or read) going first. Guards the
    // total uploaded with the same lock, so that the two agree.
    class IpsToBytesMap {
    public:
        static constexpr int32_t MAX_ENTRIES = 1000;
        IpsToBytesMap() : map_(MAX_ENTRIES) {}
        // Adds to the address's count (a new one starts at 0) and the total.
        void add(const std::string& ip, int64_t bytes);
        // The count of the address (touching it), or 0.
        int64_t get(const std::string& ip);
        // The entries, least recently touched first, and the total, taken together.
        std::pair<std::vector<std::pair<std::string, int64_t>>, int64_t> snapshot() const;

    private:
        mutable std::mutex lock_;
        ::util::LruMap<std::string, int64_t> map_;
        int64_t totalBytesUploaded_ = 0;
    };

    // The loader is taken from the context's attribute TandrixLoader::ATTRIBUTE_KEY.
    TandrixConfigHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                         const httpcache::HttpCacheParameters& params);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "TandrixConfigHandler"; }

    void addBytesByIp(const std::string& ip, int64_t bytes);
    // {"general": {"cache location", "port", "version", "bytes-served",
    // "total-uploaded-bytes", "age", "self-ips"}}
    ::util::HtmlDump::Value getDebugInfo();
    IpsToBytesMap& getIpsToBytes() { return ipsToBytes_; }

    // The welcome page (one line of XHTML 1.0 Strict).
    static std::string welcomePage();
    // The request's URI as the host pattern is tried on: scheme "://" host
    // [":" port] path ["?" query].
    static std::string requestUriText(const httpserver::HttpRequest& request);

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    std::string cacheLocation_;
    int32_t port_;
    std::string version_;
    std::shared_ptr<TandrixLoader> loader_;
    IpsToBytesMap ipsToBytes_;
};

}  // namespace tandrix
