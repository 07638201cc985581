/*
 * Answers 403 when isLocal_ accepts the remote address and otherwise leaves the response
 * untouched; the test is held as a function, so the address rule can be replaced without changing
 * the handler.
 */
#include "tandrix/ExternalOnlyAccessHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "util/NetUtil.h"

namespace tandrix {

ExternalOnlyAccessHandler::ExternalOnlyAccessHandler()
    : isLocal_([](const boost::asio::ip::address& a) { return ::util::NetUtil::isLocal(a); }) {}

ExternalOnlyAccessHandler::ExternalOnlyAccessHandler(LocalTest isLocal) : isLocal_(std::move(isLocal)) {}

void ExternalOnlyAccessHandler::handle(const std::string&, const std::string&, httpserver::HttpRequest& request,
                                       httpserver::HttpResponse& response) {
    if (isLocal_(request.getRemoteAddress())) response.sendError(403, REASON);
}

}  // namespace tandrix
