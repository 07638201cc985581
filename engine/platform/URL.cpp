#include "platform/URL.h"

#include "platform/Exception.h"
#include "platform/URLStreamHandler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// tolower() is undefined for most negative values, hence the cast for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isKnownProtocol(const std::string& p);

// The scheme of spec ("" when it has none): letters, digits, "+", "-", "."
// after a first letter, ended by ":".
std::string_view schemeOf(std::string_view spec) {
    if (spec.empty() || !std::isalpha(static_cast<unsigned char>(spec[0]))) return {};
    for (size_t i = 1; i < spec.size(); ++i) {
        char c = spec[i];
        if (c == ':') return spec.substr(0, i);
        // A character such as "/" before the first colon rules a scheme out: "a/b:c" has none,
        // while "a:b" has "a".
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

std::string schemeOf(const std::string& spec) { return std::string(schemeOf(std::string_view(spec))); }

// Strips control characters as well as blanks. The unsigned comparison keeps bytes above 127,
// which a signed char would make negative.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(const std::string& path) {
    std::string in = path;
    std::vector<std::string> out;
    bool absolute = !in.empty() && in[0] == '/';
    size_t i = absolute ? 1 : 0;
    std::vector<std::string> segs;
    // Empty segments are kept, so "/a/" splits into "a" and "" and gets its final slash back on
    // joining.
    while (true) {
        size_t j = in.find('/', i);
        segs.push_back(in.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    bool trailingSlash = false;
    for (size_t k = 0; k < segs.size(); ++k) {
        const auto& s = segs[k];
        bool last = k + 1 == segs.size();
        if (s == ".") {
            trailingSlash = last;
        } else if (s == "..") {
            // A ".." with nothing left to remove is dropped: "/../x" becomes "/x".
            if (!out.empty()) out.pop_back();
            trailingSlash = last;
        } else {
            out.push_back(s);
            trailingSlash = false;
        }
    }
    std::string r = absolute ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) r += '/';
        r += out[k];
    }
    // A final "." or ".." leaves a directory: "/a/b/.." gives "/a/". With no segments left, an
    // absolute result is already "/" and must not get a second slash.
    if (trailingSlash && !out.empty()) r += '/';
    return r;
}

struct ProtocolHandlers {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<URLStreamHandler>> byProtocol;
};

// Constructed on first use, so that registrations made while the program's
// statics are initialised find it whatever the order; never destroyed, so a
// connection opened while statics are torn down still finds it.
ProtocolHandlers& protocolHandlers() {
    static auto* handlers = new ProtocolHandlers;
    return *handlers;
}

// The standard protocols, and any other that has a registered opener (the
// engine's own "resource" URLs).
bool isKnownProtocol(const std::string& p) {
    // These four pass without a registered opener, so such a URL can parse and still fail in
    // openConnection().
    if (p == "http" || p == "https" || p == "file" || p == "ftp") return true;
    auto& handlers = protocolHandlers();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    return handlers.byProtocol.count(lower(p)) != 0;
}

}  // namespace

namespace {

bool needsTrim(const std::string& s) {
    return !s.empty() && (static_cast<unsigned char>(s.front()) <= ' ' || static_cast<unsigned char>(s.back()) <= ' ');
}

}  // namespace

// A URL text without blanks at its ends is parsed as it is, not copied first.
URL::URL(const std::string& spec) {
    if (needsTrim(spec)) parseAbsolute(trim(spec), true);
    else parseAbsolute(spec, true);
}

URL::URL(const std::string& spec, std::shared_ptr<URLStreamHandler> handler) {
    if (needsTrim(spec)) parseAbsolute(trim(spec), handler == nullptr);
    else parseAbsolute(spec, handler == nullptr);
    handler_ = std::move(handler);
}

URL::URL(const std::string& protocol, const std::string& host, int32_t port, const std::string& file) {
    protocol_ = lower(protocol);
    if (!isKnownProtocol(protocol_)) throw MalformedURLException("unknown protocol: " + protocol_);
    if (port < -1 || port > 65535) throw MalformedURLException("Invalid port number: " + std::to_string(port));
    host_ = host;
    // A bare IPv6 literal such as "::1" is stored as "[::1]", which keeps its colons apart from
    // the port's.
    if (host_.find(':') != std::string::npos && host_.front() != '[') host_ = "[" + host_ + "]";
    port_ = port;
    hasAuthority_ = true;
    std::string f = file;
    if (auto q = f.find('?'); q != std::string::npos) {
        query_ = f.substr(q + 1);
        f.resize(q);
    }
    path_ = f;
}

URL::URL(const URL& context, const std::string& rawSpec) {
    std::string spec = trim(rawSpec);
    if (!schemeOf(spec).empty()) {
        parseAbsolute(spec, true);
        if (lower(schemeOf(spec)) == context.protocol_) handler_ = context.handler_;
        return;
    }
    *this = context;
    handler_ = context.handler_;
    std::optional<std::string> ref;
    // The fragment goes first, as a "?" or "/" inside it belongs to neither query nor path.
    // Without one, the context's ref is dropped, not inherited.
    if (auto h = spec.find('#'); h != std::string::npos) {
        ref = spec.substr(h + 1);
        spec.resize(h);
    }
    ref_ = ref;
    if (spec.rfind("//", 0) == 0) {
        // A network-path reference: new authority and path.
        URL parsed(protocol_ + ":" + spec, handler_);
        // The "#" part was cut off before this parse, so it has to be put back here.
        parsed.ref_ = ref;
        parsed.handler_ = handler_;
        *this = parsed;
        return;
    }
    if (spec.empty()) return;  // the context without its ref (and the new ref, if any)
    std::optional<std::string> query;
    std::string path = spec;
    if (auto q = spec.find('?'); q != std::string::npos) {
        query = spec.substr(q + 1);
        path = spec.substr(0, q);
    }
    // Only "?query" was given, so the context's path stays as it is.
    if (path.empty()) {
        query_ = query;
        return;
    }
    if (path[0] != '/') {
        std::string base = path_;
        if (hasAuthority_ && base.empty()) base = "/";
        auto slash = base.rfind('/');
        // Whatever follows the base's last slash gives way: "/a/b/c" with "../d" makes
        // "/a/b/../d", which then reduces to "/a/d".
        path = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + path;
    }
    path_ = removeDotSegments(path);
    query_ = query;
}

void URL::parseAbsolute(const std::string& spec, bool requireKnownProtocol) {
    // Every URL a proxied request makes passes here: the parts are views
    // into spec, each copied once into its field.
    const std::string_view scheme = schemeOf(std::string_view(spec));
    if (scheme.empty()) throw MalformedURLException("no protocol: " + spec);
    protocol_.assign(scheme);
    for (auto& c : protocol_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (requireKnownProtocol && !isKnownProtocol(protocol_))
        throw MalformedURLException("unknown protocol: " + protocol_);
    std::string_view rest = std::string_view(spec).substr(scheme.size() + 1);
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        ref_ = std::string(rest.substr(h + 1));
        rest = rest.substr(0, h);
    }
    if (rest.starts_with("//")) {
        // A plain scan rather than find_first_of, which asks memchr of the
        // set once per character of the authority.
        size_t end = 2;
        while (end < rest.size() && rest[end] != '/' && rest[end] != '?') ++end;
        if (end == rest.size()) end = std::string_view::npos;
        const std::string authority(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        parseAuthority(authority, spec);
        hasAuthority_ = true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    path_.assign(rest);
}

void URL::parseAuthority(const std::string& authority, const std::string& spec) {
    std::string_view hostPort = authority;
    // The last "@" divides, so user info may itself hold one: "a@b@h" has host "h".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        userInfo_ = authority.substr(0, at);
        hostPort = hostPort.substr(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    // In "[::1]:80" the host ends at the bracket, so the colons inside are not taken for the
    // port's.
    if (!hostPort.empty() && hostPort[0] == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) throw MalformedURLException("Invalid host: " + std::string(hostPort));
        host_.assign(hostPort.substr(0, close + 1));
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw MalformedURLException("Invalid host: " + std::string(hostPort));
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        auto colon = hostPort.rfind(':');
        if (colon != std::string_view::npos) {
            host_.assign(hostPort.substr(0, colon));
            portText = hostPort.substr(colon + 1);
            hasPort = true;
        } else {
            host_.assign(hostPort);
        }
    }
    // "h:" is accepted and leaves port_ at -1, as if the colon were absent.
    if (hasPort && !portText.empty()) {
        // At most five digits keep the number at 99999 or below, so the sum cannot overflow before
        // the range test.
        bool digits = portText.size() <= 5 &&
                      std::all_of(portText.begin(), portText.end(),
                                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        int32_t p = -1;
        if (digits) {
            p = 0;
            for (char c : portText) p = p * 10 + (c - '0');
        }
        if (!digits || p > 65535)
            throw MalformedURLException("Invalid port number: " + std::string(portText) + " in " + spec);
        port_ = p;
    }
}

int32_t URL::getDefaultPort() const {
    if (protocol_ == "http") return 80;
    if (protocol_ == "https") return 443;
    if (protocol_ == "ftp") return 21;
    return -1;
}

std::string URL::getAuthority() const {
    std::string a;
    if (userInfo_) a += *userInfo_ + "@";
    a += host_;
    if (port_ != -1) a += ":" + std::to_string(port_);
    return a;
}

std::string URL::getFile() const { return query_ ? path_ + "?" + *query_ : path_; }

std::string URL::toExternalForm() const {
    // getAuthority and getFile, appended in place.
    std::string s;
    s.reserve(protocol_.size() + host_.size() + path_.size() + (query_ ? query_->size() : 0) +
              (ref_ ? ref_->size() : 0) + (userInfo_ ? userInfo_->size() : 0) + 16);
    s += protocol_;
    s += ':';
    if (hasAuthority_) {
        s += "//";
        if (userInfo_) {
            s += *userInfo_;
            s += '@';
        }
        s += host_;
        if (port_ != -1) {
            // Written in place: no text of its own for the port on every build.
            char digits[16];
            const auto written = std::to_chars(digits, digits + sizeof digits, port_);
            s += ':';
            s.append(digits, written.ptr);
        }
    }
    s += path_;
    if (query_) {
        s += '?';
        s += *query_;
    }
    if (ref_) {
        s += '#';
        s += *ref_;
    }
    return s;
}

bool URL::sameFile(const URL& o) const {
    return protocol_ == o.protocol_ && lower(host_) == lower(o.host_) &&
           getEffectivePort() == o.getEffectivePort() && path_ == o.path_ && query_ == o.query_ &&
           userInfo_ == o.userInfo_;
}

bool URL::operator==(const URL& o) const { return sameFile(o) && ref_ == o.ref_; }

// Takes the lower-case host and the effective port because sameFile() does: equal URLs must hash
// alike. User info is left out, so URLs that differ only there collide but still compare unequal.
size_t URL::hashCode() const {
    size_t h = std::hash<std::string>()(protocol_);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>()(lower(host_)));
    mix(std::hash<int32_t>()(getEffectivePort()));
    mix(std::hash<std::string>()(getFile()));
    mix(std::hash<std::string>()(ref_.value_or("")));
    return h;
}

std::shared_ptr<URLConnection> URL::openConnection() const {
    if (handler_) return handler_->openConnection(*this);
    // The opener is called through a shared copy after the table's lock is released, so it may use
    // the table itself and survives being replaced meanwhile.
    if (auto handler = getProtocolHandler(protocol_)) return handler->openConnection(*this);
    throw IOException("No connection handler for protocol: " + protocol_);
}

void URL::setProtocolHandler(const std::string& protocol, std::shared_ptr<URLStreamHandler> handler) {
    auto& handlers = protocolHandlers();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    if (handler) {
        handlers.byProtocol[lower(protocol)] = std::move(handler);
    } else {
        // Once removed, a protocol outside the standard four is also refused by the parser, unless
        // the URL is given its own handler.
        handlers.byProtocol.erase(lower(protocol));
    }
}

std::shared_ptr<URLStreamHandler> URL::getProtocolHandler(const std::string& protocol) {
    auto& handlers = protocolHandlers();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    auto it = handlers.byProtocol.find(lower(protocol));
    return it == handlers.byProtocol.end() ? nullptr : it->second;
}

}  // namespace platform
