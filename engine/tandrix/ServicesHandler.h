#pragma once
// The media services on the maker's host "services." + domain, which the
// auto-configuration script sends to the engine's proxy port: checks the
// caller (this machine only) and the method (GET) once, then hands
//   "/crossdomain.xml"                          to CrossDomainXmlHandler,
//   "/flvseekpos", "/flvseekms", "/flvseekpct",
//   "/flvcanseek" and what follows them         to FlvHandler,
//   everything else                             to BitRateSelectHandler,
// each made at its first use; what none of them answers is 404 "Service not
// found". The bit-rate handler, once made, is also the engine's download
// history (the context attribute DownloadHistory::ATTRIBUTE_KEY). A failure
// of the video handler is answered 500 "Unknown error".
//
// One handler serves every worker.

#include "httpserver/AbstractHttpHandler.h"

#include <memory>
#include <mutex>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace httpcache {
class HttpCacheParameters;
}

namespace tandrix {

class BitRateSelectHandler;
class CrossDomainXmlHandler;
class FlvHandler;

class ServicesHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.ServicesHandler";

    ServicesHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                    const httpcache::HttpCacheParameters& params, std::string crossDomainXmlUrl);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "ServicesHandler"; }

    const std::string& getCrossDomainXmlUrl() const { return crossDomainXmlUrl_; }
    std::shared_ptr<CrossDomainXmlHandler> getCrossDomainXmlHandler();
    std::shared_ptr<FlvHandler> getFlvHandler();
    std::shared_ptr<BitRateSelectHandler> getBitRateSelectHandler();
    static bool isFlashSeek(const std::string& path);

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    std::string version_;
    std::string crossDomainXmlUrl_;
    std::mutex lock_;
    std::shared_ptr<FlvHandler> flvHandler_;
    std::shared_ptr<CrossDomainXmlHandler> crossDomainXmlHandler_;
    std::shared_ptr<BitRateSelectHandler> bitRateSelectHandler_;
};

}  // namespace tandrix
