/*
 * Answers whether a request should, or must not, be handled or vrelled, using regular expressions
 * from numbered properties. The four public questions all go through apply, which picks one of two
 * rule sets and checks URL, headers and query parameters in turn. A "should" question needs a
 * white match and no black one; a "must not" question looks at the black lists alone. Rules are an
 * unchanging snapshot: load and addHandleWhiteListUrl build a new one under lock_ and install
 * swaps the pointer, so a running apply keeps the rules it began with.
 */
#include "tandrix/PropertiesTandrixProxyFilter.h"

#include "platform/Exception.h"
#include "platform/Logging.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.PropertiesTandrixProxyFilter");
    return log;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

PropertiesTandrixProxyFilter& PropertiesTandrixProxyFilter::getInstance() {
    static PropertiesTandrixProxyFilter instance;
    return instance;
}

// Starts with empty lists rather than a null pointer, so the questions can be asked before the
// first load.
PropertiesTandrixProxyFilter::PropertiesTandrixProxyFilter() : rules_(std::make_shared<const Rules>()) {}

PropertiesTandrixProxyFilter::Pattern PropertiesTandrixProxyFilter::compile(const std::string& text) {
    try {
        // The text is kept beside the compiled form because getPatterns hands it back.
        return Pattern{text, boost::regex(text, boost::regex::perl)};
    } catch (const boost::regex_error& e) {
        // load relies on this type: it catches ParseException to disable the filter. The position
        // is the one the regex library reports within the pattern.
        throw platform::ParseException("bad regular expression: " + std::string(e.what()),
                                       static_cast<int32_t>(e.position()), std::current_exception());
    }
}

bool PropertiesTandrixProxyFilter::found(const Pattern& pattern, const std::string& text) {
    try {
        // "^" and "$" hold at the ends of the whole text only, and "." stops at
        // a line break: a text with a line break in it is no way around an
        // anchored rule.
        return boost::regex_search(text, pattern.regex,
                                   boost::match_default | boost::match_single_line | boost::match_not_dot_newline);
    } catch (const std::runtime_error& e) {
        // The engine gave up (too complex a match, or its stack ran out):
        // the pattern is taken as not found.
        LOG4CXX_WARN(logger(), "Pattern '" << pattern.text << "' gave up on a text of " << text.size()
                                            << " characters: " << e.what());
        return false;
    }
}

bool PropertiesTandrixProxyFilter::anyFound(const List& patterns, const std::string& text) {
    for (const auto& p : patterns)
        if (found(p, text)) return true;
    return false;
}

bool PropertiesTandrixProxyFilter::matches(const List& keys, const List& values, const NameValueMap& map) {
    // The lists may differ in length, because load installs the rules before it reports a
    // mismatch. With 3 keys and 2 values only the first two pairs count.
    size_t rules = std::min(keys.size(), values.size());
    bool debug = logger()->isDebugEnabled();
    for (const auto& [name, value] : map) {
        for (size_t i = 0; i < rules; ++i) {
            // Key and value of the same number must both be found, and in the same entry. Key 1
            // found in one header and value 1 in another is no match, nor is key 1 with value 2.
            if (found(keys[i], name) && found(values[i], value)) {
                if (debug) LOG4CXX_DEBUG(logger(), "match on: '" << name << "' => '" << value << "'");
                return true;
            }
            if (debug) LOG4CXX_DEBUG(logger(), "NO-match on: '" << name << "' => '" << value << "'");
        }
    }
    return false;
}

// One value per name, the last one given; names in the order first seen.
PropertiesTandrixProxyFilter::NameValueMap PropertiesTandrixProxyFilter::toMap(const Request::Pairs& pairs) {
    NameValueMap map;
    std::unordered_map<std::string, size_t> index;
    for (const auto& [name, value] : pairs) {
        // The index maps a name to its position in map. emplace offers the next free position and
        // leaves an existing entry alone, so a=1, b=2, a=3 ends as a=3, b=2.
        auto [it, inserted] = index.emplace(name, map.size());
        if (inserted)
            map.emplace_back(name, value);
        else
            map[it->second].second = value;
    }
    return map;
}

std::shared_ptr<const PropertiesTandrixProxyFilter::Rules> PropertiesTandrixProxyFilter::current() const {
    // The lock covers only the copying of the pointer. The caller's copy keeps its snapshot alive
    // after a later install, so matching runs without a lock.
    std::lock_guard<std::mutex> guard(currentLock_);
    return rules_;
}

// Callers hold lock_ as well, which keeps writers in turn; currentLock_ only guards the pointer
// against readers.
void PropertiesTandrixProxyFilter::install(std::shared_ptr<const Rules> rules) {
    std::lock_guard<std::mutex> guard(currentLock_);
    rules_ = std::move(rules);
}

// The answer has two senses: for a "should" question true is a yes, for a "must not" question true
// is a ban. Returning !isShouldTest therefore turns the request down in both: on a black match
// shouldHandle gives false and mustNotHandle gives true.
bool PropertiesTandrixProxyFilter::apply(const Request& request, bool isVrellTest, bool isShouldTest) const {
    LOG4CXX_DEBUG(logger(), "apply(isVrellTest=" << boolText(isVrellTest) << ",isShouldTest=" << boolText(isShouldTest)
                                                 << ": " << request.toString());
    // Fetched once, so that one answer never mixes the rules of two loads.
    auto rules = current();
    // A disabled filter says false to all four questions: nothing is wanted and nothing is banned.
    if (rules->disabled) return false;
    const std::string& method = request.getMethod();
    // Tested before the rules, so no white rule can admit a POST.
    if (method != "GET" && method != "HEAD") {
        LOG4CXX_DEBUG(logger(), "Never handled: a " << method << " request");
        return !isShouldTest;
    }
    const RuleSet& set = isVrellTest ? rules->vrell : rules->handle;
    const std::string& uri = request.getRequestUri();

    // Stays true for a "must not" question, which makes the white header and parameter checks
    // below be skipped.
    bool white = true;
    if (isShouldTest) {
        white = anyFound(set.whiteUrl, uri);
        if (white) LOG4CXX_DEBUG(logger(), "urlFilter matched: " << uri);
    }
    // Runs even after a white match: a black rule wins over any white one.
    if (anyFound(set.blackUrl, uri)) {
        LOG4CXX_DEBUG(logger(), "URL black list match with isShould : " << boolText(isShouldTest));
        return !isShouldTest;
    }

    // The name and value tables are made only for rules that read them.
    const bool headerRules = !(set.whiteHeaderKey.empty() || set.whiteHeaderValue.empty()) ||
                             !(set.blackHeaderKey.empty() || set.blackHeaderValue.empty());
    // A key or value list that is empty makes no pair and cannot match, so the table is built only
    // if some pair of lists has entries on both sides. Otherwise the empty map makes matches
    // return false.
    const NameValueMap headers = headerRules ? toMap(request.getHeaders()) : NameValueMap{};
    // One white match of any kind is enough, so headers are tried only if the URL matched none.
    // The black headers are checked either way.
    if (!white) white = matches(set.whiteHeaderKey, set.whiteHeaderValue, headers);
    if (matches(set.blackHeaderKey, set.blackHeaderValue, headers)) {
        LOG4CXX_DEBUG(logger(), "Header black list match");
        return !isShouldTest;
    }

    const bool paramRules = !(set.whiteParamKey.empty() || set.whiteParamValue.empty()) ||
                            !(set.blackParamKey.empty() || set.blackParamValue.empty());
    // As with the headers, the query parameters are asked for only when a rule can use them.
    const NameValueMap params = paramRules ? toMap(request.getQueryParameters()) : NameValueMap{};
    if (!white) white = matches(set.whiteParamKey, set.whiteParamValue, params);
    if (matches(set.blackParamKey, set.blackParamValue, params)) {
        LOG4CXX_DEBUG(logger(), "params black list match");
        return !isShouldTest;
    }
    // No black rule matched if control gets here, so a "must not" question is answered with false.
    // A "should" question depends on whether a white rule matched.
    return isShouldTest ? white : false;
}

// None of the four questions reads the Context; the request and the current rules settle the
// answer. The first flag given to apply selects the rule set, the second the kind of question.
bool PropertiesTandrixProxyFilter::shouldVrell(const Request& request, Context*) { return apply(request, true, true); }
bool PropertiesTandrixProxyFilter::shouldHandle(const Request& request, Context*) {
    return apply(request, false, true);
}
bool PropertiesTandrixProxyFilter::mustNotVrell(const Request& request, Context*) {
    return apply(request, true, false);
}
bool PropertiesTandrixProxyFilter::mustNotHandle(const Request& request, Context*) {
    return apply(request, false, false);
}

PropertiesTandrixProxyFilter::List PropertiesTandrixProxyFilter::getPropertyList(const PropertyLookup& properties,
                                                                               const std::string& prefix,
                                                                               const std::string& suffix) {
    List list;
    // Numbers start at 1 and end at the first gap: with entries 1, 2 and 4, the fourth is not
    // read. List index i thus holds number i + 1, which is what lets matches pair keys with values
    // by index.
    for (size_t n = 1;; ++n) {
        auto value = properties(prefix + std::to_string(n) + suffix);
        if (!value) break;
        list.push_back(compile(*value));
    }
    return list;
}

void PropertiesTandrixProxyFilter::load(const Table& properties) {
    // Capturing the table by reference is fine because the other load finishes with the lookup
    // before it returns.
    load([&properties](const std::string& key) -> std::optional<std::string> {
        auto it = properties.find(key);
        if (it == properties.end()) return std::nullopt;
        return it->second;
    });
}

// Replaces the whole rule set, including patterns added by addHandleWhiteListUrl. The lists are
// filled in a private object, so readers see the old rules until install. An exception from the
// lookup other than ParseException leaves the old rules in place.
void PropertiesTandrixProxyFilter::load(const PropertyLookup& properties) {
    platform::Synchronized sync(lock_);
    auto rules = std::make_shared<Rules>();
    RuleSet& h = rules->handle;
    RuleSet& v = rules->vrell;
    try {
        h.whiteUrl = getPropertyList(properties, "handle.url.white.", "");
        h.blackUrl = getPropertyList(properties, "handle.url.black.", "");
        v.whiteUrl = getPropertyList(properties, "vrell.url.white.", "");
        v.blackUrl = getPropertyList(properties, "vrell.url.black.", "");
        h.whiteHeaderKey = getPropertyList(properties, "handle.header.white.", ".key");
        h.blackHeaderKey = getPropertyList(properties, "handle.header.black.", ".key");
        v.whiteHeaderKey = getPropertyList(properties, "vrell.header.white.", ".key");
        v.blackHeaderKey = getPropertyList(properties, "vrell.header.black.", ".key");
        h.whiteHeaderValue = getPropertyList(properties, "handle.header.white.", ".value");
        h.blackHeaderValue = getPropertyList(properties, "handle.header.black.", ".value");
        v.whiteHeaderValue = getPropertyList(properties, "vrell.header.white.", ".value");
        v.blackHeaderValue = getPropertyList(properties, "vrell.header.black.", ".value");
        h.whiteParamKey = getPropertyList(properties, "handle.params.white.", ".key");
        h.blackParamKey = getPropertyList(properties, "handle.params.black.", ".key");
        v.whiteParamKey = getPropertyList(properties, "vrell.params.white.", ".key");
        v.blackParamKey = getPropertyList(properties, "vrell.params.black.", ".key");
        h.whiteParamValue = getPropertyList(properties, "handle.params.white.", ".value");
        h.blackParamValue = getPropertyList(properties, "handle.params.black.", ".value");
        v.whiteParamValue = getPropertyList(properties, "vrell.params.white.", ".value");
        v.blackParamValue = getPropertyList(properties, "vrell.params.black.", ".value");
    } catch (const platform::ParseException&) {
        // A fresh object, so the lists read before the bad pattern are dropped. The previous rules
        // go too: the filter stays disabled until a load gets through.
        auto disabled = std::make_shared<Rules>();
        disabled->disabled = true;
        install(std::move(disabled));
        throw;
    }
    // The pointer is copied, not moved, so that h and v below still refer to a living object held
    // here.
    install(rules);

    struct Pair {
        const char* prefix;
        const List& keys;
        const List& values;
    };
    const Pair pairs[] = {
        {"handle.header.white.", h.whiteHeaderKey, h.whiteHeaderValue},
        {"handle.header.black.", h.blackHeaderKey, h.blackHeaderValue},
        {"vrell.header.white.", v.whiteHeaderKey, v.whiteHeaderValue},
        {"vrell.header.black.", v.blackHeaderKey, v.blackHeaderValue},
        {"handle.params.white.", h.whiteParamKey, h.whiteParamValue},
        {"handle.params.black.", h.blackParamKey, h.blackParamValue},
        {"vrell.params.white.", v.whiteParamKey, v.whiteParamValue},
        {"vrell.params.black.", v.blackParamKey, v.blackParamValue},
    };
    // A mismatch is reported only after the rules are in use. If "handle.header.white.2.key" has
    // no ".value" partner, there are 2 keys and 1 value: the caller gets the exception, while pair
    // 1 keeps working. The position is -1 as no single pattern is at fault.
    for (const auto& p : pairs)
        if (p.keys.size() != p.values.size())
            throw platform::ParseException(std::string("Key/Value list length mismatch: ") + p.prefix, -1);
}

void PropertiesTandrixProxyFilter::addHandleWhiteListUrl(const std::string& pattern) {
    platform::Synchronized sync(lock_);
    LOG4CXX_DEBUG(logger(), "Adding whitelist URL pattern: '" << pattern << "'");
    // Compiled before anything is copied, so a bad pattern throws and leaves the current rules as
    // they were.
    Pattern compiled = compile(pattern);
    auto old = current();
    // Changes a copy, since readers may be using the old snapshot. lock_ is held from reading it
    // to installing the new one; otherwise two adds at once could lose a pattern. The copy takes
    // over the disabled flag too.
    auto rules = std::make_shared<Rules>(*old);
    rules->handle.whiteUrl.push_back(std::move(compiled));
    install(std::move(rules));
}

bool PropertiesTandrixProxyFilter::isDisabled() const { return current()->disabled; }

// The result points into rules, so the caller must keep that snapshot alive while using it.
// Prefixes are spelled as in load, with the final dot.
const PropertiesTandrixProxyFilter::List* PropertiesTandrixProxyFilter::findList(const Rules& rules,
                                                                               const std::string& prefix,
                                                                               const std::string& suffix) const {
    for (const auto* set : {&rules.handle, &rules.vrell}) {
        std::string name = set == &rules.handle ? "handle." : "vrell.";
        if (prefix == name + "url.white." && suffix.empty()) return &set->whiteUrl;
        if (prefix == name + "url.black." && suffix.empty()) return &set->blackUrl;
        bool key = suffix == ".key";
        // With any other suffix only the URL lists could match, and those want an empty one.
        if (!key && suffix != ".value") continue;
        if (prefix == name + "header.white.") return key ? &set->whiteHeaderKey : &set->whiteHeaderValue;
        if (prefix == name + "header.black.") return key ? &set->blackHeaderKey : &set->blackHeaderValue;
        if (prefix == name + "params.white.") return key ? &set->whiteParamKey : &set->whiteParamValue;
        if (prefix == name + "params.black.") return key ? &set->blackParamKey : &set->blackParamValue;
    }
    return nullptr;
}

std::vector<std::string> PropertiesTandrixProxyFilter::getPatterns(const std::string& prefix,
                                                                   const std::string& suffix) const {
    // Held until the end of the method, because list points into it.
    auto rules = current();
    std::vector<std::string> texts;
    if (const List* list = findList(*rules, prefix, suffix))
        for (const auto& p : *list) texts.push_back(p.text);
    return texts;
}

}  // namespace tandrix
