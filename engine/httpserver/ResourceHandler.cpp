/*
 * Turns the request path into a URL below the context's resource base, opens it, and answers with
 * the headers and then the body. A missing resource, an unfit path or an unlisted method returns
 * without marking the request handled, which leaves it to another handler. Large local files go
 * out by descriptor, the rest through a buffer loop, and HEAD stops after the headers.
 */
#include "httpserver/ResourceHandler.h"

#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/FileURLConnection.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "platform/UrlEncoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <vector>

namespace httpserver {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.httpserver.ResourceHandler");
    return l;
}

// Files from this size on are sent with sendfile.
constexpr int64_t SEND_FILE_MIN_LENGTH = 65536;

// Checks the path element by element between slashes. Only whole elements count: "a/../b" is
// refused, while "a..b/c" passes because no element equals "..". A backslash or NUL anywhere
// refuses the path.
bool safePath(const std::string& path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
    size_t i = 0;
    // The bound includes path.size() so that the element after the last slash is checked too; for
    // "a/" that is an empty one, which passes.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string element = path.substr(i, j - i);
        if (element == "." || element == "..") return false;
        i = j + 1;
    }
    return true;
}

}  // namespace

std::string ResourceHandler::contentTypeOf(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html"},         {"htm", "text/html"},
        {"txt", "text/plain"},         {"properties", "text/plain"},
        {"css", "text/css"},           {"js", "application/x-javascript"},
        {"xml", "text/xml"},           {"json", "application/json"},
        {"gif", "image/gif"},          {"png", "image/png"},
        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},       {"swf", "application/x-shockwave-flash"},
        {"pac", "application/x-ns-proxy-autoconfig"}};
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: in "dir.d/readme" the dot is at 3 and
    // the slash at 5, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = name.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    // "PHOTO.JPG" becomes "jpg" and finds image/jpeg.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    return it == types.end() ? std::string() : it->second;
}

void ResourceHandler::handle(const std::string& pathInContext, const std::string&, HttpRequest& request,
                             HttpResponse& response) {
    auto* context = getHttpContext();
    if (!context || !context->getResourceBase()) return;
    const std::string& method = request.getMethod();
    if (method == "TRACE") {
        response.sendError(405);
        response.setHeader("Allow", "GET, POST, HEAD, OPTIONS");
        return;
    }
    // Answered before the path is looked at, so the reply is the same whether or not a file
    // exists.
    if (method == "OPTIONS") {
        response.setHeader("Allow", "GET, POST, HEAD, OPTIONS");
        response.setContentLength(0);
        request.setHandled(true);
        return;
    }
    if (method != "GET" && method != "POST" && method != "HEAD") return;
    if (!safePath(pathInContext)) return;
    std::string relative = pathInContext;
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    // The empty test comes first and also covers an empty pathInContext, on which back() would be
    // undefined. "/docs/" becomes "docs/index.html" and "/" becomes "index.html".
    if (relative.empty() || pathInContext.back() == '/') relative += "index.html";
    std::string base = *context->getResourceBase();
    if (base.empty() || base.back() != '/') base += '/';
    std::shared_ptr<platform::URLConnection> connection;
    std::shared_ptr<platform::InputStream> in;
    std::optional<platform::URL> url;
    try {
        url.emplace(base + platform::UrlEncoding::encode(relative, "/!$&'()*+,;=:@"));
        connection = url->openConnection();
        connection->connect();
        in = connection->getInputStream();
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "No resource for " << pathInContext << ": " << e.getMessage());
        // Nothing has been written to the response yet, so the next handler starts with a fresh
        // one.
        return;
    }
    const int64_t length = connection->getContentLengthLong();
    const int64_t lastModified = connection->getLastModified();
    if (lastModified > 0) {
        if (auto since = request.getHeader("If-Modified-Since")) {
            auto when = platform::URLConnection::parseHttpDate(*since);
            // HTTP dates carry whole seconds while lastModified is in milliseconds. A file changed
            // at 1500 was announced as second 1 and comes back as 1000; 1 <= 1 gives 304, where
            // comparing milliseconds would resend it each time.
            if (when && lastModified / 1000 <= *when / 1000) {
                in->close();
                response.setStatus(304);
                request.setHandled(true);
                return;
            }
        }
        response.setHeader("Last-Modified", platform::URLConnection::formatHttpDate(lastModified));
    }
    std::string type = contentTypeOf(relative);
    if (!type.empty()) response.setContentType(type);
    if (length >= 0) response.setContentLength(length);
    request.setHandled(true);
    if (method != "HEAD" && length >= SEND_FILE_MIN_LENGTH && url->getProtocol() == "file") {
        // Large files go from the page cache to the socket without passing
        // through here.
        int fd = ::open(platform::FileURLConnection::toPath(*url).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // Content-Length is already set, so the descriptor is used only if the file still has
        // exactly that size. If it changed since the connection was opened, or could not be opened
        // here, the stream below serves it.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == length) {
            try {
                response.sendFile(fd, 0, length);
            } catch (...) {
                ::close(fd);
                in->close();
                throw;
            }
            ::close(fd);
            in->close();
            return;
        }
        if (fd >= 0) ::close(fd);
    }
    if (method != "HEAD") {
        auto& out = response.getOutputStream();
        // Not zero-filled: every byte sent is read first.
        const size_t size = static_cast<size_t>(length > 0 ? std::min<int64_t>(length, 262144) : 65536);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        int32_t n;
        while ((n = in->read(buf.get(), 0, static_cast<int32_t>(size))) > 0) out.write(buf.get(), 0, n);
    }
    in->close();
}

}  // namespace httpserver
