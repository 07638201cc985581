#pragma once
// The URL marks by which pages steer the engine: annotations (query
// parameters "vrell:" + name, with the colon plain or written %3A / %3a) and
// the "vrell." host prefix; and the patterns of the maker's own web hosts.
//
// The annotation and host-prefix matches are hand-written scans rather than
// regular expressions: they run on every URL a page hands the engine, and a
// scan is linear and cannot fail on long or strange text. The maker's host
// patterns are regular expressions (Perl syntax, applied as searches with
// boost::match_single_line, so that "^" holds at the start of the text only),
// built once from two settings:
//   "tandrix.tandrixDotNet.domain"  the maker's domain (default: the
//                                   product's, TandrixSettings::getMakerDomain,
//                                   which the proxy script sends here)
//   "tandrix.tandrixDotNet.hostRe"  the whole host pattern; by default the
//                                   domain, optionally after one label out
//                                   of demo, stage + one digit, vrell, www.
//
// Stateless; any thread.

#include <boost/regex.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tandrix::util {

class TandrixUtil {
public:
    // Annotation name -> its values in the order found.
    using Params = std::map<std::string, std::vector<std::string>>;

    static constexpr const char* DOMAIN_PROPERTY = "tandrix.tandrixDotNet.domain";
    static constexpr const char* HOST_RE_PROPERTY = "tandrix.tandrixDotNet.hostRe";

    // The texts of the fixed patterns (the scans implement the first two).
    static constexpr const char* VRELL_PARAM_PAT = "[?&]vrell(?:\\x3A|%3[aA])(\\w+)=([^&]*)&?";
    static constexpr const char* SCHEME_VRELL_DOMAIN_PAT = "^(\\w+://)(vrell\\.)?(.+\\..+)";

    // The maker's host patterns as built from the settings at first use.
    struct HostPatterns {
        std::string tandrixDotNetHostRe;  // TANDRIX_DOT_NET_HOST_RE
        std::string tandrixNetPat;        // TANDRIX_NET_PAT: http(s) URL on the domain, path /vrell/
        std::string configPat;            // TANDRIX_CONFIG_PAT: http://config.<domain>[:|:80]/
        std::string proxyApiPat;          // TANDRIX_PROXYAPI_PAT
        std::string servicesPat;          // TANDRIX_SERVICES_PAT
        // The fixed host at the front of each of the last three patterns
        // ("config.<domain>" and so on). Those patterns match the URI text
        // from its start, so a request whose host does not begin with it
        // cannot match, and its text need not be built to find that out.
        std::string configHost;
        std::string proxyApiHost;
        std::string servicesHost;
        boost::regex tandrixNet;
        boost::regex config;
        boost::regex proxyApi;
        boost::regex services;

        // Built from a domain and an optional host pattern (empty: the
        // default over the domain). boost::regex_error for a host pattern
        // that does not compile.
        static HostPatterns build(const std::string& domain, const std::string& hostRe);
    };

    // The parts of a URL text as SCHEME_VRELL_DOMAIN_PAT splits it.
    struct VrellSplit {
        std::string_view scheme;  // group 1: the scheme with "://"
        bool prefixed = false;    // group 2: a "vrell." prefix was taken
        std::string_view rest;    // group 3: everything after the prefix
    };

    TandrixUtil() = delete;

    static const HostPatterns& hostPatterns();
    // The domain the patterns are built over.
    static std::string getDomain();
    static const std::string& TANDRIX_DOT_NET_HOST_RE() { return hostPatterns().tandrixDotNetHostRe; }
    static const std::string& TANDRIX_NET_PAT() { return hostPatterns().tandrixNetPat; }
    static const std::string& TANDRIX_CONFIG_PAT() { return hostPatterns().configPat; }
    static const std::string& TANDRIX_PROXYAPI_PAT() { return hostPatterns().proxyApiPat; }
    static const std::string& TANDRIX_SERVICES_PAT() { return hostPatterns().servicesPat; }

    // The text without its annotations; each annotation's value is appended
    // to params[name]. Text without annotations comes back unchanged.
    static std::string extractTandrixParams(const std::string& url, Params& params);

    // platform::ParseException "Not parseable as a URL at all: " + url when
    // the text is not a scheme, "://" and a rest holding a dot between two
    // characters.
    static std::string addVrellHost(const std::string& url);
    static std::string removeVrellHost(const std::string& url);
    static bool isVrellHostUri(const std::string& url);

    // The split, or false when SCHEME_VRELL_DOMAIN_PAT is not found.
    static bool splitVrellHost(std::string_view url, VrellSplit& split);

    // Text form of a parameter map as the log lines show it: {a=[1, 2], b=[]}.
    static std::string toString(const Params& params);
};

}  // namespace tandrix::util
