#include "httpcache/ForwardProxyHandler.h"

#include "httpserver/HttpConnection.h"
#include "httpserver/HttpFields.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpTunnel.h"
#include "io/FileRegionSource.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>
#include <strings.h>
#include <vector>

namespace httpcache {

namespace {

// A reference: no count taken on the shared logger for each message.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.httpcache.ForwardProxyHandler");
    return l;
}

// The size test keeps strncasecmp inside both views, which need not end in a null byte, and stops
// a prefix from counting as a match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isSecretHeader(const std::string& name) {
    for (std::string_view secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"})
        if (equalsIgnoreCase(name, secret)) return true;
    return false;
}

// Function-local statics are built on first use, so these texts exist when the page constants
// below call this during static initialization.
const std::string& pageStart(bool unknownHost) {
    static const std::string unknown = "<html><title>Cannot find server</title>";
    static const std::string exception = "<html><title>Exception occurred</title>";
    return unknownHost ? unknown : exception;
}

std::string page(bool unknownHost) {
    return pageStart(unknownHost) +
           "<body color=white><h1 style=\"color: black; font: 13pt/15pt verdana\">The page cannot be displayed</h1>"
           "<font style=\"color: black; font: 8pt/11pt verdana \">" +
           (unknownHost ? "The page you are looking for cannot be found because the host name is unknown."
                        : "The page you are looking for cannot be displayed because an unknown exception occurred.") +
           "</font></body></html>";
}

// The request's URI and header lines for the debug log.
std::string describeRequest(const httpserver::HttpRequest& request) {
    return request.getRequestLine() + " " + ForwardProxyHandler::describeFields(request.getFields());
}

std::string describeResponse(const httpserver::HttpResponse& response) {
    return std::to_string(response.getStatus()) + " " + response.getReason() + " " +
           ForwardProxyHandler::describeFields(response.getFields());
}

// Drops what the handler had put on a response it now answers with a page.
void clearHeaders(httpserver::HttpResponse& response) {
    for (const auto& name : response.getFields().getNames()) response.removeHeader(name);
}

}  // namespace

// Both pages are built during static initialization; another translation unit's static initializer
// must not count on them being filled yet.
const std::string ForwardProxyHandler::UNKNOWN_HOST_PAGE = page(true);
const std::string ForwardProxyHandler::EXCEPTION_PAGE = page(false);

const std::set<int32_t>& ForwardProxyHandler::defaultConnectPorts() {
    static const std::set<int32_t> ports{80, 8000, 8080, 8888, 443, 8443};
    return ports;
}

ForwardProxyHandler::ForwardProxyHandler(std::set<int32_t> allowedConnectPorts)
    : allowedConnectPorts_(std::move(allowedConnectPorts)) {}

// These headers concern one connection and not the message, so they stop at the proxy both ways:
// getConnectedURLConnection asks here for the request, sendProxyResponse for the answer.
bool ForwardProxyHandler::isDontProxyHeader(const std::string& name) {
    // Every header of every answer is asked: the names' lengths are known at
    // build time, so only a name of the same length is compared.
    static constexpr std::string_view hopByHop[] = {"Proxy-Connection", "Connection",          "keep-alive",
                                                    "Transfer-Encoding", "TE",                 "Trailer",
                                                    "Proxy-Authorization", "Proxy-Authenticate", "Upgrade"};
    for (std::string_view h : hopByHop)
        if (equalsIgnoreCase(name, h)) return true;
    return false;
}

// Keeps the order and repeats of the fields: two fields give "{A: 1, B: 2}", none gives "{}".
std::string ForwardProxyHandler::describeFields(const httpserver::HttpFields& fields) {
    std::string text = "{";
    bool first = true;
    for (const auto& [name, value] : fields.list()) {
        if (!first) text += ", ";
        first = false;
        text += name + ": " + (isSecretHeader(name) ? std::string("********") : value);
    }
    return text + "}";
}

// A port of 0 or less skips the port test. With the default ports, 22 is refused either way, 3000
// passes only with openNonPrivilegedPorts, and 1024 is refused even then, because the limit itself
// is not above 1024. The scheme is tested afterwards, in any letter case, and an empty one is
// refused.
bool ForwardProxyHandler::isForbidden(const std::string& scheme, const std::string&, int32_t port,
                                      bool openNonPrivilegedPorts) const {
    if (port > 0 && allowedConnectPorts_.count(port) == 0 && !(openNonPrivilegedPorts && port > 1024)) return true;
    if (scheme.empty()) return true;
    for (std::string_view s : {"http", "https", "ftp"})
        if (equalsIgnoreCase(scheme, s)) return false;
    return true;
}

bool ForwardProxyHandler::isForbidden(const httpserver::HttpRequest& request) const {
    return isForbidden(request.getScheme(), request.getHost(), request.getPort(), true);
}

void ForwardProxyHandler::sendForbid(httpserver::HttpRequest&, httpserver::HttpResponse& response,
                                     const std::string&) {
    response.sendError(403, FORBIDDEN_REASON);
}

void ForwardProxyHandler::customizeResponse(const std::string&, const std::string&, httpserver::HttpRequest&,
                                            const Connection&, httpserver::HttpResponse&) {}

void ForwardProxyHandler::customizeConnection(const std::string&, const std::string&, httpserver::HttpRequest&,
                                              const Connection&) {}

void ForwardProxyHandler::handle(const std::string& pathInContext, const std::string& pathParams,
                                 httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "Received proxy request: " << describeRequest(request));
    if (equalsIgnoreCase(request.getMethod(), "CONNECT")) {
        // Once the socket has carried tunnel bytes it cannot go back to serving requests; a
        // refused CONNECT ends the connection as well.
        response.setPersistent(false);
        handleConnect(pathInContext, pathParams, request, response);
        return;
    }
    // Works only while nothing has gone out, since a committed status cannot be taken back; a
    // broken answer then simply ends. Headers already copied from upstream are dropped first: a
    // Content-Length of 5000, say, would not fit the page.
    auto answer = [&](bool unknownHost) {
        if (response.isCommitted()) return;
        clearHeaders(response);
        response.setStatus(400);
        response.setPersistent(false);
        request.setHandled(true);
        response.getOutputStream().write(unknownHost ? UNKNOWN_HOST_PAGE : EXCEPTION_PAGE);
    };
    try {
        // A null connection means isProxied gave no URL. The request is then either forbidden and
        // answered with 403, or left without an answer and not marked as handled.
        if (auto connection = getConnectedURLConnection(pathInContext, pathParams, request)) {
            handleProxyResponse(pathInContext, pathParams, request, response, connection);
            return;
        }
        if (isForbidden(request)) {
            sendForbid(request, response, request.getRequestURI());
            return;
        }
    } catch (const platform::UnknownHostException& e) {
        // This handler stands before the one for IOException, so an unknown host gets its page
        // even where its exception is an IOException too.
        LOG4CXX_ERROR(logger(), "Unknown host: " << platform::describe(e));
        answer(true);
    } catch (const platform::IOException& e) {
        // Other I/O failures get no page and are left to the caller, unlike the remaining
        // exceptions below.
        LOG4CXX_DEBUG(logger(), "Proxy request failed: " << platform::describe(e));
        throw;
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Proxy request failed: " << platform::describe(e));
        answer(false);
    }
}

// The order matters: method, headers and cache setting have to be on the connection before its
// output stream is taken or connect() is called, as they make up the request that is sent.
ForwardProxyHandler::Connection ForwardProxyHandler::getConnectedURLConnection(const std::string& pathInContext,
                                                                               const std::string& pathParams,
                                                                               httpserver::HttpRequest& request) {
    auto url = isProxied(pathInContext, pathParams, request);
    if (!url) return nullptr;
    LOG4CXX_DEBUG(logger(), "PROXY URL=" << url->toString());
    Connection connection = url->openConnection();
    connection->setAllowUserInteraction(false);
    auto http = platform::HttpURLConnection::of(connection);
    if (http) {
        http->setRequestMethod(request.getMethod());
        // A redirect goes back to the browser as an answer, so that it learns the new location and
        // asks for it itself.
        http->setInstanceFollowRedirects(false);
    }
    // A Connection header can name further headers meant for this connection alone: "X-Trace" here
    // keeps the X-Trace field from going upstream. A plain "keep-alive" or "close" names none, so
    // the text is emptied and the search below is skipped.
    std::string connectionTokens = request.getHeader("Connection").value_or("");
    if (equalsIgnoreCase(connectionTokens, "keep-alive") || equalsIgnoreCase(connectionTokens, "close"))
        connectionTokens.clear();
    const auto& fields = request.getFields();
    // A body goes upstream whenever there is one, except with GET.
    const bool hasBody = request.getMethod() != "GET" &&
                         (request.getContentLength() > 0 || fields.containsToken("Transfer-Encoding", "chunked"));
    bool forwardedFor = false;
    // Each name once, under its first spelling, with the values of all its
    // spellings in order; read in place (a request has a dozen fields).
    const auto& list = fields.list();
    // With the fields Accept: a, Host: h, accept: b, the first pass sends a and b under "Accept",
    // the second sends h, and the third is skipped because index 0 already has that name.
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& name = list[i].first;
        const auto sameName = [&name](const httpserver::HttpFields::Field& f) { return equalsIgnoreCase(f.first, name); };
        if (std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), sameName)) continue;
        if (isDontProxyHeader(name)) continue;
        if (!connectionTokens.empty() && connectionTokens.find(name) != std::string::npos) continue;
        // The connection frames the body it is given.
        if (equalsIgnoreCase(name, "Content-Length")) continue;
        const bool isForwardedFor = equalsIgnoreCase(name, "X-Forwarded-For");
        for (size_t k = i; k < list.size(); ++k) {
            if (!sameName(list[k])) continue;
            connection->addRequestProperty(name, list[k].second);
            if (isForwardedFor) forwardedFor = true;
        }
    }
    // A forwarded address list from the browser is passed on unchanged, with nothing appended.
    // Otherwise the remote address is sent, or the loopback address when the request has no
    // connection behind it.
    if (!forwardedFor)
        connection->addRequestProperty("X-Forwarded-For",
                                       request.getConnection() ? request.getRemoteAddr() : std::string("127.0.0.1"));
    // Searches the text, so a directive among others, as in "max-age=0, no-cache", counts too.
    const std::string cacheControl = request.getHeader("Cache-Control").value_or("");
    if (cacheControl.find("no-cache") != std::string::npos || cacheControl.find("no-store") != std::string::npos)
        connection->setUseCaches(false);
    customizeConnection(pathInContext, pathParams, request, connection);
    try {
        connection->setDoInput(true);
        if (hasBody) {
            connection->setDoOutput(true);
            auto out = connection->getOutputStream();
            auto& in = request.getInputStream();
            std::vector<uint8_t> buf(BUFFER_SIZE);
            int32_t n;
            try {
                while ((n = in.read(buf.data(), 0, BUFFER_SIZE)) > 0) out->write(buf.data(), 0, n);
            } catch (...) {
                // The connection holds the body until it connects: a body
                // the browser cut short would otherwise go upstream as a
                // whole, shorter request. Dropped unsent, the connection
                // fails when its response is read.
                if (http) http->disconnect();
                // Skips connect() and lands in the outer catch, which only logs; the caller still
                // gets the connection and meets the failure when it reads the response.
                throw;
            }
        }
        connection->connect();
    } catch (const std::exception& e) {
        // Its failure shows when its response is read.
        LOG4CXX_DEBUG(logger(), "Connecting " << url->toString() << " failed: " << platform::describe(e));
    }
    return connection;
}

// For handlers that do not need the stream afterwards: the local reference is dropped on return,
// without an explicit close.
void ForwardProxyHandler::handleProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                                              httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                              const Connection& connection) {
    std::shared_ptr<platform::InputStream> body;
    sendProxyResponse(pathInContext, pathParams, request, response, connection, body);
}

void ForwardProxyHandler::sendProxyResponse(const std::string& pathInContext, const std::string& pathParams,
                                            httpserver::HttpRequest& request, httpserver::HttpResponse& response,
                                            const Connection& connection, std::shared_ptr<platform::InputStream>& body) {
    body.reset();
    auto http = platform::HttpURLConnection::of(connection);
    if (http) {
        body = http->getErrorStream();
        const int32_t code = http->getResponseCode();
        const auto message = http->getResponseMessage();
        response.setStatus(code, message.value_or(httpserver::HttpResponse::defaultReason(code)));
    }
    if (!body) {
        try {
            body = connection->getInputStream();
        } catch (const platform::IOException&) {
            if (http) body = http->getErrorStream();
        }
    }
    response.removeHeader("Date");
    response.removeHeader("Server");
    for (int32_t i = 0;; ++i) {
        auto key = connection->getHeaderFieldKey(i);
        if (!key) {
            // A field without a name (the status line) is never copied: only
            // whether it is there, ending the list or not, matters.
            if (!connection->hasHeaderField(i)) break;
            continue;
        }
        auto value = connection->getHeaderField(i);
        if (value && !isDontProxyHeader(*key)) response.addHeader(std::move(*key), std::move(*value));
    }
    customizeResponse(pathInContext, pathParams, request, connection, response);
    request.setHandled(true);
    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "Sent proxy response: " << describeResponse(response));
    if (body) {
        // A body that lies complete in a file goes from the page cache to the
        // socket without passing through the streams.
        if (auto* source = io::fileRegionSourceOf(body.get())) {
            if (auto region = source->takeFileRegion()) {
                response.sendFile(region->fd(), region->offset(), region->length());
                return;
            }
        }
        auto& out = response.getOutputStream();
        std::vector<uint8_t> buf(BUFFER_SIZE);
        int32_t n;
        while ((n = body->read(buf.data(), 0, BUFFER_SIZE)) > 0) out.write(buf.data(), 0, n);
    }
}

// "h:443" gives host "h" and port 443, "[a:b]:443" gives host "a:b" and port 443, and "443" alone
// gives an empty host, which handleConnect turns away.
ForwardProxyHandler::ConnectTarget ForwardProxyHandler::parseConnectTarget(const std::string& target) {
    ConnectTarget parsed;
    std::string portText;
    if (!target.empty() && target[0] == '[') {
        // An IPv6 literal keeps its colons.
        const size_t close = target.find(']');
        // In "[a:b]:443" the bracket closes at index 4, so 3 characters are taken from index 1.
        // Without a closing bracket the rest becomes the host, the port text stays empty and the
        // check below throws.
        parsed.host = target.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < target.size() && target[close + 1] == ':')
            portText = target.substr(close + 2);
    } else {
        // The first colon decides, so a target with a scheme in front fails: its port text begins
        // with slashes, which are not digits.
        const size_t colon = target.find(':');
        if (colon == std::string::npos) {
            portText = target;
        } else {
            parsed.host = target.substr(0, colon);
            portText = target.substr(colon + 1);
        }
        // The search starts at index 1, so "x/h" becomes "h" while "/h" stays as it is.
        if (parsed.host.find('/', 1) != std::string::npos) parsed.host = parsed.host.substr(parsed.host.find('/') + 1);
    }
    const auto bad = [&] { return platform::NumberFormatException("For input string: \"" + portText + "\""); };
    // At most ten digits are let through, so the sum below stays under 10,000,000,000 and cannot
    // overflow 64 bits.
    if (portText.empty() || portText.size() > 10) throw bad();
    int64_t port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') throw bad();
        port = port * 10 + (c - '0');
    }
    // Ten digits can still exceed 32 bits, as 2147483648 does. A smaller value such as 70000
    // passes here and is left to the port test in isForbidden.
    if (port > std::numeric_limits<int32_t>::max()) throw bad();
    parsed.port = static_cast<int32_t>(port);
    return parsed;
}

void ForwardProxyHandler::handleConnect(const std::string&, const std::string&, httpserver::HttpRequest& request,
                                        httpserver::HttpResponse& response) {
    LOG4CXX_DEBUG(logger(), "CONNECT: " << request.getRequestURI());
    // The tunnel works on the browser's own connection, so without one there is nothing to join.
    if (!request.getConnection()) {
        response.sendError(500);
        return;
    }
    int fd = -1;
    try {
        const std::string target = request.getRequestURI();
        const auto [host, port] = parseConnectTarget(target);
        // A CONNECT names no scheme, so a permitted one is filled in and the port decides. The
        // false flag makes this stricter than for plain requests: with the default ports, 8081 is
        // refused here.
        if (isForbidden("https", host, port, false)) {
            sendForbid(request, response, target);
            return;
        }
        if (host.empty() || host == "0.0.0.0") throw platform::UnknownHostException("No address for " + target);
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        // Given an error code, the resolver reports a failed lookup there and does not throw. The
        // service name is empty because the port goes to connect separately.
        auto results = resolver.resolve(host, "", ec);
        if (ec || results.empty()) throw platform::UnknownHostException(host);
        // The first address found is the one used; the others are not tried.
        const auto address = results.begin()->endpoint().address();
        // The last step of the try block: if anything in it throws, fd was not assigned and the
        // catch has no socket to close.
        fd = httpserver::HttpTunnel::connect(address, port, platform::HttpURLConnection::getDefaultConnectTimeout());
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "CONNECT to " << request.getRequestURI() << " failed: " << platform::describe(e));
        if (!response.isCommitted()) response.sendError(500);
        return;
    }
    // The tunnel owns the socket from here on.
    httpserver::HttpTunnel tunnel(*request.getConnection(), fd, tunnelTimeoutMs_);
    response.setStatus(200);
    response.setContentLength(0);
    request.setHandled(true);
    // The browser waits for this answer before it speaks through the tunnel, so the head has to be
    // out before run() starts moving bytes.
    response.commit();
    tunnel.run();
}

}  // namespace httpcache
