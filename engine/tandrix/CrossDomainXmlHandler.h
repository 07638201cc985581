#pragma once
// "/crossdomain.xml" on the services host: the flash player's cross-domain
// policy of the static directory, which lets players loaded from any site
// call the services (domain="*" is what the services are for; every answer
// they give is meant for any page). Read once and kept; a failed read is
// tried again on the next request. Sent already expired and without a
// content type.

#include "httpserver/AbstractHttpHandler.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrix {

class CrossDomainXmlHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.CrossDomainXmlHandler";
    static constexpr const char* PATH = "/crossdomain.xml";

    CrossDomainXmlHandler(std::string version, std::string crossDomainXmlUrl);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "CrossDomainXmlHandler"; }

    // The document's bytes, or none when it cannot be read. One reader at a time.
    std::optional<std::vector<uint8_t>> getBuf();

private:
    std::string version_;
    std::string crossDomainXmlUrl_;
    std::mutex lock_;
    std::optional<std::vector<uint8_t>> crossDomainXmlBuf_;
};

}  // namespace tandrix
