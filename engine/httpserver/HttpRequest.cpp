#include "httpserver/HttpRequest.h"

#include "httpserver/HttpConnection.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/UrlEncoding.h"

#include <cctype>
#include <charconv>
#include <string_view>

namespace httpserver {

namespace {

// "host[:port]" or "[v6]:port"; false when the port is not a number.
bool splitAuthority(std::string_view authority, std::string& host, int32_t& port) {
    std::string_view hostPort = authority;
    size_t at = hostPort.rfind('@');
    if (at != std::string_view::npos) hostPort = hostPort.substr(at + 1);
    size_t colon = hostPort.rfind(':');
    size_t bracket = hostPort.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view digits = hostPort.substr(colon + 1);
        host.assign(hostPort.substr(0, colon));
        if (digits.empty()) return true;
        int32_t value = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || p != digits.data() + digits.size() || value < 0 || value > 65535) return false;
        port = value;
        return true;
    }
    host.assign(hostPort);
    return true;
}

}  // namespace

HttpRequest::HttpRequest(std::string method, std::string uri, int32_t versionMajor, int32_t versionMinor,
                         HttpFields fields, HttpConnection* connection, std::shared_ptr<platform::InputStream> body)
    : method_(std::move(method)),
      uri_(std::move(uri)),
      major_(versionMajor),
      minor_(versionMinor),
      fields_(std::move(fields)),
      connection_(connection),
      body_(std::move(body)) {
    if (connection_) {
        remote_ = connection_->getRemoteAddress();
        remotePort_ = connection_->getRemotePort();
    }
    parseUri();
    if (!body_) body_ = std::make_shared<platform::ByteArrayInputStream>(std::vector<uint8_t>{});
}

// Views into the request URI: each part is copied once, into its field.
void HttpRequest::parseUri() {
    std::string_view rest = uri_;
    // The path of an absolute URI that has none of its own ("/" put first).
    std::string rooted;
    const size_t schemeEnd = rest.find("://");
    bool hasScheme = schemeEnd != std::string_view::npos && schemeEnd > 0 && rest[0] != '/';
    if (hasScheme) {
        for (size_t i = 0; i < schemeEnd; ++i) {
            char c = rest[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') hasScheme = false;
        }
    }
    if (hasScheme) {
        absolute_ = true;
        scheme_.assign(rest.substr(0, schemeEnd));
        for (auto& c : scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = rest.substr(schemeEnd + 3);
        // A plain scan: find_first_of asks memchr of the set once per
        // character, and every proxied request passes here.
        size_t pathStart = 0;
        while (pathStart < rest.size() && rest[pathStart] != '/' && rest[pathStart] != '?' && rest[pathStart] != '#')
            ++pathStart;
        if (pathStart == rest.size()) pathStart = std::string_view::npos;
        const std::string_view authority = rest.substr(0, pathStart);
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
        if (!splitAuthority(authority, host_, port_)) port_ = -1;
        if (rest.empty() || rest[0] != '/') {
            rooted = "/";
            rooted += rest;
            rest = rooted;
        }
    } else if (!rest.empty() && rest[0] != '/' && rest != "*") {
        // Authority form (CONNECT host:port).
        if (!splitAuthority(rest, host_, port_)) port_ = -1;
        rest = {};
    }
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
        parameters_ = parseQuery(*query_);
    }
    path_ = rest == "*" ? std::string() : std::string(rest);
    std::string_view withoutParams = path_;
    const size_t lastSlash = withoutParams.rfind('/');
    const size_t semi = withoutParams.find(';', lastSlash == std::string_view::npos ? 0 : lastSlash);
    if (semi != std::string_view::npos) {
        pathParams_ = std::string(withoutParams.substr(semi + 1));
        withoutParams = withoutParams.substr(0, semi);
    }
    decodedPath_ = platform::UrlEncoding::decode(withoutParams);
}

std::vector<std::pair<std::string, std::string>> HttpRequest::parseQuery(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i <= query.size()) {
        size_t j = query.find('&', i);
        if (j == std::string::npos) j = query.size();
        std::string pair = query.substr(i, j - i);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = eq == std::string::npos ? pair : pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            out.emplace_back(platform::UrlEncoding::decode(name, true), platform::UrlEncoding::decode(value, true));
        }
        i = j + 1;
    }
    return out;
}

std::string HttpRequest::getVersion() const {
    return "HTTP/" + std::to_string(major_) + "." + std::to_string(minor_);
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    HttpResponse::checkFieldName(name);
    HttpResponse::checkFieldText(value);
    fields_.put(name, value);
}

int64_t HttpRequest::getContentLength() const {
    auto value = fields_.get("Content-Length");
    if (!value) return -1;
    int64_t n = -1;
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || p != value->data() + value->size() || n < 0) return -1;
    return n;
}

std::optional<std::string> HttpRequest::getParameter(const std::string& name) const {
    for (const auto& p : parameters_)
        if (p.first == name) return p.second;
    return std::nullopt;
}

std::vector<std::string> HttpRequest::getParameterValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& p : parameters_)
        if (p.first == name) values.push_back(p.second);
    return values;
}

std::vector<std::string> HttpRequest::getParameterNames() const {
    std::vector<std::string> names;
    for (const auto& p : parameters_) {
        bool seen = false;
        for (const auto& n : names) seen = seen || n == p.first;
        if (!seen) names.push_back(p.first);
    }
    return names;
}

platform::InputStream& HttpRequest::getInputStream() { return *body_; }

std::string HttpRequest::getRemoteAddr() const {
    if (connection_ && remote_ == connection_->getRemoteAddress()) return connection_->getRemoteAddressText();
    return remote_.to_string();
}

std::string HttpRequest::getRequestLine() const { return method_ + " " + uri_ + " " + getVersion(); }

}  // namespace httpserver
