#include "tandrix/util/TandrixUtil.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "tandrix/TandrixSettings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrix::util {

namespace {

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A regular-expression literal of the text.
std::string quote(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// What follows the "?" or "&" of an annotation at text[from]: "vrell", the
// colon (":", "%3A", "%3a"), a name of word characters, "=", a value up to
// the next "&", and that "&" if there is one.
struct Annotation {
    size_t nameBegin, nameEnd, valueBegin, valueEnd, end;
};

std::optional<Annotation> annotationAt(std::string_view text, size_t from) {
    size_t i = from;
    if (text.substr(i, 5) != "vrell") return std::nullopt;
    i += 5;
    if (i < text.size() && text[i] == ':') {
        i += 1;
    } else if (text.size() - i >= 3 && text[i] == '%' && text[i + 1] == '3' && (text[i + 2] == 'a' || text[i + 2] == 'A')) {
        i += 3;
    } else {
        return std::nullopt;
    }
    Annotation a{};
    a.nameBegin = i;
    while (i < text.size() && isWordChar(text[i])) ++i;
    if (i == a.nameBegin || i == text.size() || text[i] != '=') return std::nullopt;
    a.nameEnd = i++;
    a.valueBegin = i;
    while (i < text.size() && text[i] != '&') ++i;
    a.valueEnd = i;
    if (i < text.size()) ++i;  // the "&" after the value
    a.end = i;
    return a;
}

// Whether the text is ".+\..+": a dot with at least one character before
// and one after it.
bool hasInnerDot(std::string_view rest) {
    if (rest.size() < 3) return false;
    return rest.substr(1, rest.size() - 2).find('.') != std::string_view::npos;
}

[[noreturn]] void notParseable(const std::string& url) {
    throw platform::ParseException("Not parseable as a URL at all: " + url, 0);
}

}  // namespace

TandrixUtil::HostPatterns TandrixUtil::HostPatterns::build(const std::string& domain, const std::string& hostRe) {
    HostPatterns p;
    p.tandrixDotNetHostRe = hostRe.empty() ? "(?:(?:demo|stage\\d|vrell|www)\\.)?" + quote(domain) : hostRe;
    p.tandrixNetPat = "^https?://" + p.tandrixDotNetHostRe + "(:(80|443))?/" + "vrell" + "/";
    p.configPat = "^http://config\\." + quote(domain) + "(:(80)?)?/";
    p.proxyApiPat = "^http://proxyapi\\." + quote(domain) + "(:(80)?)?/";
    p.servicesPat = "^http://services\\." + quote(domain) + "(:(80)?)?/";
    p.configHost = "config." + domain;
    p.proxyApiHost = "proxyapi." + domain;
    p.servicesHost = "services." + domain;
    p.tandrixNet = boost::regex(p.tandrixNetPat, boost::regex::perl);
    p.config = boost::regex(p.configPat, boost::regex::perl);
    p.proxyApi = boost::regex(p.proxyApiPat, boost::regex::perl);
    p.services = boost::regex(p.servicesPat, boost::regex::perl);
    return p;
}

std::string TandrixUtil::getDomain() {
    return platform::SystemProperties::getProperty(DOMAIN_PROPERTY, TandrixSettings::getMakerDomain());
}

const TandrixUtil::HostPatterns& TandrixUtil::hostPatterns() {
    static const HostPatterns patterns = [] {
        std::string domain = getDomain();
        std::string hostRe = platform::SystemProperties::getProperty(HOST_RE_PROPERTY, "");
        try {
            return HostPatterns::build(domain, hostRe);
        } catch (const boost::regex_error&) {
            // A host pattern setting that does not compile leaves the default.
            return HostPatterns::build(domain, "");
        }
    }();
    return patterns;
}

std::string TandrixUtil::extractTandrixParams(const std::string& url, Params& params) {
    // One pass. Removing an annotation keeps its "?" or "&", so the next one
    // may start at that same character; no annotation can start earlier,
    // since everything before it is unchanged and the kept character can
    // only continue a value, which never needs it.
    std::string out;
    out.reserve(url.size());
    bool changed = false;
    size_t j = 0;
    while (j < url.size()) {
        char c = url[j++];
        out.push_back(c);
        if (c != '?' && c != '&') continue;
        while (auto a = annotationAt(url, j)) {
            params[url.substr(a->nameBegin, a->nameEnd - a->nameBegin)].push_back(
                url.substr(a->valueBegin, a->valueEnd - a->valueBegin));
            j = a->end;
            changed = true;
        }
    }
    if (changed && !out.empty() && (out.back() == '&' || out.back() == '?')) out.pop_back();
    return out;
}

bool TandrixUtil::splitVrellHost(std::string_view url, VrellSplit& split) {
    size_t i = 0;
    while (i < url.size() && isWordChar(url[i])) ++i;
    if (i == 0 || url.substr(i, 3) != "://") return false;
    split.scheme = url.substr(0, i + 3);
    std::string_view after = url.substr(i + 3);
    if (after.substr(0, 6) == "vrell." && hasInnerDot(after.substr(6))) {
        split.prefixed = true;
        split.rest = after.substr(6);
        return true;
    }
    if (!hasInnerDot(after)) return false;
    split.prefixed = false;
    split.rest = after;
    return true;
}

std::string TandrixUtil::addVrellHost(const std::string& url) {
    VrellSplit s;
    if (!splitVrellHost(url, s)) notParseable(url);
    if (s.prefixed) return url;
    return std::string(s.scheme) + "vrell." + std::string(s.rest);
}

std::string TandrixUtil::removeVrellHost(const std::string& url) {
    VrellSplit s;
    if (!splitVrellHost(url, s)) notParseable(url);
    return std::string(s.scheme) + std::string(s.rest);
}

bool TandrixUtil::isVrellHostUri(const std::string& url) {
    VrellSplit s;
    if (!splitVrellHost(url, s)) notParseable(url);
    return s.prefixed;
}

std::string TandrixUtil::toString(const Params& params) {
    std::string out = "{";
    bool firstName = true;
    for (const auto& [name, values] : params) {
        if (!firstName) out += ", ";
        firstName = false;
        out += name + "=[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out += ", ";
            out += values[i];
        }
        out += "]";
    }
    return out + "}";
}

}  // namespace tandrix::util
