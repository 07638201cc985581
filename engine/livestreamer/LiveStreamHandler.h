#pragma once
// The live-stream handler of the main server's "protected" context, at its
// location ("/content/stream"). Playback of live streams is not built yet:
// the handler leaves every request to the handlers behind it (so such a
// request ends as 404). It already reads the connection settings of the
// live streams (EncapsulatorConnectionFactory) when it is made.

#include "crypto/DecryptionProviderFactory.h"
#include "httpserver/AbstractHttpHandler.h"
#include "livestreamer/EncapsulatorConnectionFactory.h"

#include <memory>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace livestreamer {

class LiveStreamHandler : public httpserver::AbstractHttpHandler {
public:
    // NullPointerException "theDurovoVezizContext" without a context.
    LiveStreamHandler(std::string location, std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                      std::shared_ptr<crypto::DecryptionProviderFactory> decryptionProviderFactory,
                      std::string userAgent, std::string userId);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "LiveStreamHandler"; }

    const std::string& getLocation() const { return location_; }
    const EncapsulatorConnectionFactory& getConnectionFactory() const { return connFactory_; }

private:
    std::string location_;
    std::weak_ptr<durovoveziz::DurovoVezizContext> context_;
    EncapsulatorConnectionFactory connFactory_;
    std::shared_ptr<crypto::DecryptionProviderFactory> decryptionProviderFactory_;
    std::string userAgent_;
    std::string userId_;
};

}  // namespace livestreamer
