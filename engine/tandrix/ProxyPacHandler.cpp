/*
 * Answers a local GET for the script by reading the template from its URL, filling in the markers
 * and sending the result with headers that forbid storing it. The handler checks path, host,
 * caller and method in that order, and only then has getProxyPacBuf read the template under the
 * build lock. The text work sits in buildScript and toScriptPattern, which use no member state. A
 * strategy pattern that fails its check costs only itself and a failing strategy lookup only the
 * patterns, while an unreadable template yields no script and a 404.
 */
#include "tandrix/ProxyPacHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "tandrix/TandrixSettings.h"
#include "util/NetUtil.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.ProxyPacHandler");
    return l;
}

// Longest pattern taken: the regular-expression check recurses with the
// pattern's nesting, and a remote document must not exhaust the stack.
constexpr size_t MAX_PATTERN_LENGTH = 1024;

// Lets through only letters, digits, dots and hyphens, so an accepted value holds no quote, slash,
// backslash or line break that could end a JavaScript string or regular expression.
// "cdn-1.example.com" passes; "a_b", "host:80" and the empty string do not.
bool isHostName(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // std::isalnum is undefined for negative values other than EOF, and a plain char may be
        // negative for bytes above 127; hence the cast.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// Marker must not be empty: an empty one is found at every position, and the loop would not end.
std::string replaceAll(std::string text, const std::string& marker, const std::string& value) {
    // The search resumes behind the inserted value, so the value is not searched again. With "."
    // replaced by "\.", "a.b" becomes "a\.b" and the dot just written is passed over.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

// A back reference ("\\N") or a repeat count ("{N}", "{N,M}") of ten digits
// or more: the standard library's regex compiler reads such a number into an
// int without checking, so it is refused before it gets there.
bool hasOverlongNumber(const std::string& pattern) {
    // Length of the run of decimal digits that starts at the given index; 0 when there is none or
    // the index is at or past the end.
    auto digitsAt = [&](size_t at) {
        size_t end = at;
        while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') ++end;
        return end - at;
    };
    // Nine digits give at most 999999999, which fits a 32-bit int; ten can exceed its maximum of
    // 2147483647.
    constexpr size_t MAX_DIGITS = 9;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (digitsAt(i + 1) > MAX_DIGITS) return true;
            // Passes over the escaped character, so "\{" is not taken for the start of a repeat
            // count, nor the second half of "\\" for a new escape.
            ++i;
        } else if (pattern[i] == '{') {
            size_t at = i + 1;
            // For "{2,12345678901}" low is 1, at moves on to the comma, and the eleven digits
            // behind it cause the refusal.
            const size_t low = digitsAt(at);
            if (low > MAX_DIGITS) return true;
            at += low;
            if (at < pattern.size() && pattern[at] == ',' && digitsAt(at + 1) > MAX_DIGITS) return true;
        }
    }
    return false;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ProxyPacHandler::ProxyPacHandler(const httpcache::HttpCacheParameters& params, std::string proxyPacUrl,
                                 std::shared_ptr<durovoveziz::DurovoVezizContext> context)
    : version_(params.getVersionString().value_or("")),
      port_(params.getHttpPort()),
      proxyPacUrl_(std::move(proxyPacUrl)),
      context_(std::move(context)) {}

// The checks judge the pattern as given; out differs from it only by the backslashes put before
// bare slashes. The reason is written on refusal only, so after a success why still holds what the
// caller had in it.
std::optional<std::string> ProxyPacHandler::toScriptPattern(const std::string& pattern, std::string* why) {
    auto refuse = [&](const char* reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (pattern.empty()) return refuse("it is empty");
    if (pattern.size() > MAX_PATTERN_LENGTH) return refuse("it is too long");
    // "/*" would open a comment in place of the expression.
    if (pattern[0] == '*') return refuse("it begins with \"*\"");
    // JavaScript ends a line at CR, LF, U+2028 and U+2029, and a regular expression literal cannot
    // span lines; the last two are looked for as UTF-8 bytes. Searching the whole pattern first
    // also catches a terminator behind a backslash, which the loop below would copy.
    if (pattern.find_first_of("\r\n") != std::string::npos || pattern.find("\xE2\x80\xA8") != std::string::npos ||
        pattern.find("\xE2\x80\xA9") != std::string::npos)
        return refuse("it holds a line terminator");
    std::string out;
    out.reserve(pattern.size() + 8);
    // Escape pairs are copied as a unit, so an escaped slash is not escaped twice: "a/b\/c"
    // becomes "a\/b\/c".
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            // A lone backslash at the end would escape the "/" that closes the literal, and the
            // expression would run on into the script.
            if (i + 1 == pattern.size()) return refuse("it ends in a lone \"\\\"");
            out += c;
            out += pattern[++i];
        } else if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    if (hasOverlongNumber(pattern)) return refuse("it is no valid regular expression");
    try {
        // Only the constructor's exception matters here; the compiled object is discarded.
        std::regex check(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        return refuse("it is no valid regular expression");
    }
    return out;
}

std::string ProxyPacHandler::buildScript(const std::string& templateText, int32_t port,
                                         const std::vector<std::string>& patterns, const std::string& makerDomain,
                                         const std::string& localHostName) {
    std::string text = replaceAll(templateText, PORT_MARKER, std::to_string(port));
    std::string domain = isHostName(makerDomain) ? makerDomain : TandrixSettings::DEFAULT_MAKER_DOMAIN;
    if (domain != makerDomain) LOG4CXX_WARN(logger(), "Maker's domain is no host name; using " << domain);
    // The dots are escaped because a bare dot in a regular expression matches any character:
    // "example.com" goes in as "example\.com". The local host name below is inserted without
    // escapes.
    text = replaceAll(text, MAKER_DOMAIN_MARKER, replaceAll(domain, ".", "\\."));
    std::string local = isHostName(localHostName) ? localHostName : TandrixSettings::DEFAULT_LOCAL_HOST_NAME;
    if (local != localHostName) LOG4CXX_WARN(logger(), "Local host name is no host name; using " << local);
    text = replaceAll(text, LOCAL_HOST_NAME_MARKER, local);

    std::string expression;
    for (const auto& pattern : patterns) {
        std::string why;
        auto scripted = toScriptPattern(pattern, &why);
        if (!scripted) {
            LOG4CXX_WARN(logger(), "Strategy pattern left out of the proxy script, as " << why << ": '"
                                                                                         << pattern << "'");
            continue;
        }
        // Each test starts with "||", so the template must have an operand in front of the marker.
        // The pattern "example\.com/v" adds the line "|| url.match(/example\.com\/v/)".
        expression += "|| url.match(/" + *scripted + "/)\n";
    }
    if (!expression.empty()) expression += "\n";
    // Strategy text goes in last, when the other markers are already replaced, so a pattern that
    // happens to contain "@PORT@" reaches the script as written. With no accepted pattern the
    // marker is replaced by nothing.
    const std::string marker = CUSTOM_EXPRESSION_MARKER;
    size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), expression);
    return text;
}

std::vector<std::string> ProxyPacHandler::strategyPatterns() {
    if (!context_) return {};
    try {
        auto selector = context_->getStrategySelector();
        return selector ? selector->getUriMatchPatterns() : std::vector<std::string>{};
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "No strategy patterns for the proxy script: " << platform::describe(e));
        return {};
    }
}

std::optional<std::string> ProxyPacHandler::getProxyPacBuf() {
    // The lock covers reading the template, the strategy lookup and the build, so a slow template
    // source holds up other callers too.
    std::lock_guard<std::mutex> lock(buildLock_);
    std::shared_ptr<platform::InputStream> in;
    try {
        platform::URL url(proxyPacUrl_);
        auto connection = url.openConnection();
        connection->connect();
        in = connection->getInputStream();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Unable to load proxy.pac from : " << proxyPacUrl_ << ": " << platform::describe(e));
        return std::nullopt;
    }
    std::string text;
    try {
        // A read may deliver less than the buffer holds, so chunks are appended until it returns
        // zero or less.
        uint8_t buf[2048];
        int32_t n;
        while ((n = in->read(buf, 0, sizeof buf)) > 0) text.append(reinterpret_cast<const char*>(buf), n);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Failed to read proxy.pac resource: " << platform::describe(e));
        try {
            in->close();
        } catch (const std::exception&) {
        }
        // The text read so far is dropped, since a truncated script could be invalid JavaScript.
        return std::nullopt;
    }
    // A failure to close is ignored, as the whole template is already in memory.
    try {
        in->close();
    } catch (const std::exception&) {
    }
    return buildScript(text, port_, strategyPatterns(), TandrixSettings::getMakerDomain(),
                       TandrixSettings::getLocalHostName());
}

void ProxyPacHandler::handle(const std::string& pathInContext, const std::string&, httpserver::HttpRequest& request,
                             httpserver::HttpResponse& response) {
    // Returning without touching the response or the handled flag leaves the request to others.
    if (pathInContext != PATH) return;
    // A proxy request for some other server's script goes on to the proxy,
    // whatever its method.
    if (!request.getHost().empty()) return;
    // Error pages replace the headers set before them, so the version goes
    // on every answer last.
    auto refuse = [&](int32_t code, const std::string& reason) {
        response.sendError(code, reason);
        response.setHeader("Server", version_);
    };
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        refuse(403, "local access only");
        return;
    }
    std::string method = request.getMethod();
    // Comparing an upper-cased copy lets "get" pass as well; the refusal quotes the method as it
    // was sent.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method != "GET") {
        refuse(400, "unsupported method: " + request.getMethod());
        return;
    }
    auto script = getProxyPacBuf();
    if (!script) {
        refuse(404, "Could not find proxy.pac resource");
        return;
    }
    response.setHeader("Server", version_);
    // The length counts bytes, as the write below does, and has to be set before the body goes
    // out.
    response.setContentLength(static_cast<int64_t>(script->size()));
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Expires", platform::URLConnection::formatHttpDate(nowMillis()));
    response.setStatus(200);
    // Set before the write, so the request stays marked as handled if the write throws.
    request.setHandled(true);
    response.getOutputStream().write(reinterpret_cast<const uint8_t*>(script->data()), 0,
                                     static_cast<int32_t>(script->size()));
}

}  // namespace tandrix
