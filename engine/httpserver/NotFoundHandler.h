#pragma once
// The last handler of a chain: answers 404 to whatever is still unhandled.

#include "httpserver/AbstractHttpHandler.h"

namespace httpserver {

class NotFoundHandler : public AbstractHttpHandler {
public:
    void handle(const std::string& pathInContext, const std::string& pathParams, HttpRequest& request,
                HttpResponse& response) override;
    std::string getName() const override { return "NotFoundHandler"; }
};

}  // namespace httpserver
