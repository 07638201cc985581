#pragma once
// Serves the files below its context's resource base (a file URL or the
// engine's built-in "resource:" URL): GET, POST and HEAD answer the named
// file with its length, a content type by file extension and, for files,
// Last-Modified (and 304 to a matching If-Modified-Since); OPTIONS answers
// the allowed methods. A path ending in "/" serves its "index.html".
// Paths with "..", "." or NUL elements, missing files and other methods are
// left unhandled for the next handler. TRACE is refused with 405: echoing
// a request back hands its cookies and credentials to a page's script.

#include "httpserver/AbstractHttpHandler.h"

#include <string>

namespace httpserver {

class ResourceHandler : public AbstractHttpHandler {
public:
    static constexpr const char* ALLOWED_METHODS = "GET, POST, HEAD, OPTIONS, TRACE";

    void handle(const std::string& pathInContext, const std::string& pathParams, HttpRequest& request,
                HttpResponse& response) override;
    std::string getName() const override { return "ResourceHandler"; }

    // The content type of a file name by its extension, or empty.
    static std::string contentTypeOf(const std::string& name);
};

}  // namespace httpserver
