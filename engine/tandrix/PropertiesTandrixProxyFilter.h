#pragma once
// The request filter driven by the rules file proxy.properties: two rule
// sets, "handle" and "vrell", each of white and black lists of regular
// expressions (Perl syntax, applied as searches) over the request URI, the
// request headers (key pattern i with value pattern i) and the query
// parameters.
//
// A should-test is true when no black rule of the set matches and some white
// rule (URL, header or parameter) does; a must-not test is true when some
// black rule matches. Only GET and HEAD requests are ever handled: the cache
// serves GET semantics and forwards no request body.
//
// A load whose pattern does not compile leaves the filter disabled: every
// answer is false, also after patterns are added, until a later load
// succeeds. A match that runs into the regular-expression engine's
// complexity limit counts as no match and is logged (patterns may come from
// a remote strategy document).
//
// load and addHandleWhiteListUrl hold the filter's lock and install a new
// rules object; decisions read the current one without waiting for them.

#include "tandrix/TandrixProxyFilter.h"

#include "platform/Monitor.h"

#include <boost/regex.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tandrix {

class PropertiesTandrixProxyFilter : public TandrixProxyFilter {
public:
    // A properties lookup (with whatever defaults the table has); none for a
    // missing key.
    using PropertyLookup = std::function<std::optional<std::string>(const std::string&)>;
    using Table = std::unordered_map<std::string, std::string>;

    // The one filter of the process.
    static PropertiesTandrixProxyFilter& getInstance();

    // Empty lists: nothing is handled.
    PropertiesTandrixProxyFilter();

    // Replaces all twenty lists. platform::ParseException "bad regular
    // expression: " + the compiler's message (the filter is then disabled),
    // or "Key/Value list length mismatch: " + the list prefix (the lists are
    // replaced all the same). A failure of the lookup itself passes on and
    // leaves the filter as it was.
    void load(const PropertyLookup& properties);
    void load(const Table& properties);

    // Appends a pattern to the handle set's URL white list.
    // platform::ParseException "bad regular expression: " + message for a
    // pattern that does not compile.
    void addHandleWhiteListUrl(const std::string& pattern);

    bool shouldVrell(const Request& request, Context* context) override;
    bool shouldHandle(const Request& request, Context* context) override;
    bool mustNotVrell(const Request& request, Context* context) override;
    bool mustNotHandle(const Request& request, Context* context) override;

    bool isDisabled() const;
    // The patterns of one list by its key prefix and suffix ("handle.url.white.",
    // "" or "vrell.header.black.", ".value"), for diagnostics and tests.
    std::vector<std::string> getPatterns(const std::string& prefix, const std::string& suffix = "") const;

private:
    struct Pattern {
        std::string text;
        boost::regex regex;
    };
    using List = std::vector<Pattern>;
    struct RuleSet {
        List whiteUrl, blackUrl;
        List whiteHeaderKey, whiteHeaderValue, blackHeaderKey, blackHeaderValue;
        List whiteParamKey, whiteParamValue, blackParamKey, blackParamValue;
    };
    struct Rules {
        RuleSet handle, vrell;
        bool disabled = false;
    };
    using NameValueMap = std::vector<std::pair<std::string, std::string>>;

    static Pattern compile(const std::string& text);
    static bool found(const Pattern& pattern, const std::string& text);
    static bool anyFound(const List& patterns, const std::string& text);
    static bool matches(const List& keys, const List& values, const NameValueMap& map);
    static NameValueMap toMap(const Request::Pairs& pairs);
    static List getPropertyList(const PropertyLookup& properties, const std::string& prefix,
                                const std::string& suffix);
    const List* findList(const Rules& rules, const std::string& prefix, const std::string& suffix) const;

    std::shared_ptr<const Rules> current() const;
    void install(std::shared_ptr<const Rules> rules);
    bool apply(const Request& request, bool isVrellTest, bool isShouldTest) const;

    platform::Monitor lock_;
    mutable std::mutex currentLock_;  // guards rules_ (the pointer)
    std::shared_ptr<const Rules> rules_;
};

}  // namespace tandrix
