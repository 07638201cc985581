/*
 * Answers 404 only while the request is unhandled and the response uncommitted, since headers
 * already sent cannot be replaced.
 */
#include "httpserver/NotFoundHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"

namespace httpserver {

void NotFoundHandler::handle(const std::string&, const std::string&, HttpRequest& request, HttpResponse& response) {
    if (request.isHandled() || response.isCommitted()) return;
    response.sendError(404);
}

}  // namespace httpserver
