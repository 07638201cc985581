/*
 * Stores the handler's settings and builds its connection factory during construction, while
 * handle() touches neither request nor response.
 */
#include "livestreamer/LiveStreamHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "platform/Exception.h"

namespace livestreamer {

namespace {

// Runs inside the initializer list, so a null context throws before the factory is constructed and
// no handler comes into being. The context is kept only as a weak_ptr, so the handler does not
// keep it alive.
std::shared_ptr<durovoveziz::DurovoVezizContext> required(std::shared_ptr<durovoveziz::DurovoVezizContext> context) {
    if (!context) throw platform::NullPointerException("theDurovoVezizContext");
    return context;
}

}  // namespace

LiveStreamHandler::LiveStreamHandler(std::string location, std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                     std::shared_ptr<crypto::DecryptionProviderFactory> decryptionProviderFactory,
                                     std::string userAgent, std::string userId)
    : location_(std::move(location)),
      context_(context),
      connFactory_(required(context)),
      decryptionProviderFactory_(std::move(decryptionProviderFactory)),
      userAgent_(std::move(userAgent)),
      userId_(std::move(userId)) {}

void LiveStreamHandler::handle(const std::string&, const std::string&, httpserver::HttpRequest&,
                               httpserver::HttpResponse&) {}

}  // namespace livestreamer
