#include "httpserver/HttpRequest.h"

#include "httpserver/HttpConnection.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/UrlEncoding.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace httpserver {

namespace {

// What the authority scan stops at or marks; every other byte is 0 and
// costs one look-up.
enum : uint8_t { PLAIN = 0, PATH_START = 1, AT = 2, COLON = 3, BRACKET = 4 };
constexpr std::array<uint8_t, 256> AUTHORITY_CHARS = [] {
    std::array<uint8_t, 256> table{};
    table['/'] = PATH_START;
    table['?'] = PATH_START;
    table['#'] = PATH_START;
    table['@'] = AT;
    table[':'] = COLON;
    table[']'] = BRACKET;
    return table;
}();

// "host[:port]" or "[v6]:port" at the start of text, up to the path (the
// first '/', '?' or '#') when toPath, else the whole text; returns where
// the authority ends. User information up to the last '@' is dropped; the
// port is after the last ':' when no ']' (an IPv6 host's end) follows it.
// The port is left alone when the authority names none, and is -1 when
// what it names is no port number.
size_t splitAuthority(std::string_view text, bool toPath, std::string& host, int32_t& port) {
    size_t end = 0;
    // One past each mark's last place; 0 for none.
    size_t at = 0;
    size_t colon = 0;
    size_t bracket = 0;
    for (; end < text.size(); ++end) {
        const uint8_t kind = AUTHORITY_CHARS[static_cast<unsigned char>(text[end])];
        if (kind == PLAIN) continue;
        if (kind == PATH_START) {
            if (toPath) break;
        } else if (kind == AT) {
            at = end + 1;
        } else if (kind == COLON) {
            colon = end + 1;
        } else {
            bracket = end + 1;
        }
    }
    if (colon == 0 || colon <= at || colon <= bracket) {
        host.assign(text.substr(at, end - at));
        return end;
    }
    host.assign(text.substr(at, colon - 1 - at));
    const std::string_view digits = text.substr(colon, end - colon);
    if (digits.empty()) return end;
    int32_t value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    port = ec != std::errc() || p != digits.data() + digits.size() || value < 0 || value > 65535 ? -1 : value;
    return end;
}

// Scheme characters, in ASCII whatever the process's locale.
bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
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
    // Needs uri_ alone, which the initialiser list has already filled.
    parseUri();
    // getInputStream dereferences body_ without asking, so it must not stay null.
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
        for (size_t i = 0; i < schemeEnd && hasScheme; ++i) hasScheme = isSchemeChar(rest[i]);
    }
    if (hasScheme) {
        absolute_ = true;
        scheme_.assign(rest.substr(0, schemeEnd));
        for (auto& c : scheme_)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        rest = rest.substr(schemeEnd + 3);
        // The authority and the path's start in one scan: every proxied
        // request passes here.
        rest = rest.substr(splitAuthority(rest, true, host_, port_));
        if (rest.empty() || rest[0] != '/') {
            rooted = "/";
            rooted += rest;
            rest = rooted;
        }
    } else if (!rest.empty() && rest[0] != '/' && rest != "*") {
        // Authority form (CONNECT host:port).
        splitAuthority(rest, false, host_, port_);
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
    // Most paths hold no escape: then the decoded path is the path itself.
    if (withoutParams.find('%') == std::string_view::npos) {
        decodedPath_.assign(withoutParams);
    } else {
        decodedPath_ = platform::UrlEncoding::decode(withoutParams);
    }
}

std::vector<std::pair<std::string, std::string>> HttpRequest::parseQuery(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i <= query.size()) {
        size_t j = query.find('&', i);
        if (j == std::string::npos) j = query.size();
        std::string pair = query.substr(i, j - i);
        // Empty pieces, as in "a=1&&b=2", give no parameter.
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = eq == std::string::npos ? pair : pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            // Name and value are decoded after the split at the first "=": "a=b=c" gives (a, b=c),
            // and "%26" stays inside its value.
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
    // Both checks throw before fields_ is touched, so a refused header leaves the old lines in
    // place.
    HttpResponse::checkFieldName(name);
    HttpResponse::checkFieldText(value);
    fields_.put(name, value);
}

int64_t HttpRequest::getContentLength() const {
    auto value = fields_.get("Content-Length");
    if (!value) return -1;
    int64_t n = -1;
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // Trailing text, a negative number and an overflow all give -1, the same answer as a missing
    // header.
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
    // The connection's own text fits only while remote_ is still its address; after
    // setRemoteAddress has put in another one, the text is made from that.
    if (connection_ && remote_ == connection_->getRemoteAddress()) return connection_->getRemoteAddressText();
    return remote_.to_string();
}

std::string HttpRequest::getRequestLine() const { return method_ + " " + uri_ + " " + getVersion(); }

}  // namespace httpserver
