/*
 * Answers GET requests from the local machine with a policy document that is loaded on demand and
 * then served from memory. handle filters by remote address, method and path, in that order, and
 * only then asks getBuf for the bytes. getBuf does the loading under lock_ and stores the result
 * only after a complete read, so a failure leaves nothing behind and handle answers 404.
 */
#include "tandrix/CrossDomainXmlHandler.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "util/NetUtil.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(CrossDomainXmlHandler::LOGGER_NAME);
    return l;
}

}  // namespace

CrossDomainXmlHandler::CrossDomainXmlHandler(std::string version, std::string crossDomainXmlUrl)
    : version_(std::move(version)), crossDomainXmlUrl_(std::move(crossDomainXmlUrl)) {}

std::optional<std::vector<uint8_t>> CrossDomainXmlHandler::getBuf() {
    std::lock_guard<std::mutex> lock(lock_);
    // Checked under the lock, which is held through the load as well: requests arriving during the
    // first read wait for it and then use its result. The caller gets a copy and can use it
    // without the lock.
    if (crossDomainXmlBuf_) return crossDomainXmlBuf_;
    std::shared_ptr<platform::InputStream> in;
    try {
        in = platform::URL(crossDomainXmlUrl_).openConnection()->getInputStream();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(),
                      "Unable to load crossdomain.xml from : " << crossDomainXmlUrl_ << ": " << platform::describe(e));
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bool failed = false;
    try {
        uint8_t buf[2048];
        // A negative count ends the stream; a count of 0 appends nothing and reads on.
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) >= 0;) bytes.insert(bytes.end(), buf, buf + n);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Failed to read crossdomain.xml resource: " << platform::describe(e));
        // Noted rather than returned at once, so that the stream is still closed below.
        failed = true;
    }
    try {
        // A close failure does not matter here, because the bytes have already been read.
        in->close();
    } catch (const std::exception&) {
        LOG4CXX_DEBUG(logger(), "Caught exception closing crossdomain.xml resource stream");
    }
    // A partly read document is dropped, not kept for later requests.
    if (failed) return std::nullopt;
    // An empty document still counts as loaded: it is kept and sent as a 200 with length 0.
    crossDomainXmlBuf_ = std::move(bytes);
    return crossDomainXmlBuf_;
}

void CrossDomainXmlHandler::handle(const std::string& pathInContext, const std::string&,
                                   httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    auto refuse = [&](int32_t code, const std::string& reason) {
        response.sendError(code, reason);
        // Set again after sendError, so the header is there even if sendError clears earlier ones.
        response.setHeader("Server", version_);
    };
    response.setHeader("Server", version_);
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        refuse(403, "local access only");
        return;
    }
    std::string method = request.getMethod();
    // Lower-case "get" passes too. The unsigned char parameter matters because toupper is
    // undefined for negative values.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method != "GET") {
        refuse(400, "Unsupported method: " + request.getMethod());
        return;
    }
    // Returns without marking the request handled; only the Server header has been set by then.
    if (pathInContext != PATH) return;
    auto bytes = getBuf();
    if (!bytes) {
        refuse(404, "Could not find crossdomain.xml resource");
        return;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Length and body come from the same copy, so they agree. The headers are set before the first
    // body byte is written.
    response.setContentLength(static_cast<int64_t>(bytes->size()));
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Expires", platform::URLConnection::formatHttpDate(now));
    response.setStatus(200);
    request.setHandled(true);
    response.getOutputStream().write(bytes->data(), 0, static_cast<int32_t>(bytes->size()));
}

}  // namespace tandrix
