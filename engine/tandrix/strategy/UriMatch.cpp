/*
 * Compiles document patterns and searches texts with them. The constructor compiles once, and the
 * member find hands the stored pattern to the static one, which uses the pattern text only for its
 * log line. The two failures differ: a pattern that does not compile throws, a search that gives
 * up answers false.
 */
#include "tandrix/strategy/UriMatch.h"

#include "platform/Exception.h"
#include "platform/Logging.h"

#include <stdexcept>

namespace tandrix::strategy {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.strategy.RequestMatcherImpl");
    return log;
}

}  // namespace

UriMatch::UriMatch(const std::string& pattern) : text_(pattern), pattern_(compile(pattern)) {}

boost::regex UriMatch::compile(const std::string& text) {
    try {
        return boost::regex(text, boost::regex::perl);
    } catch (const boost::regex_error& e) {
        throw platform::IllegalArgumentException("Bad regular expression '" + text + "': " + e.what());
    }
}

bool UriMatch::find(const boost::regex& pattern, const std::string& patternText, const std::string& text) {
    try {
        // With these flags "^b" finds nothing in "a\nb", as "b" is not at the start of the text,
        // and neither does "a.b".
        return boost::regex_search(text, pattern,
                                   boost::match_default | boost::match_single_line | boost::match_not_dot_newline);
    } catch (const std::runtime_error& e) {
        // The engine gave up (too complex a match for this text, or its stack
        // ran out): a remote pattern must not fail the request.
        LOG4CXX_WARN(logger(), "Pattern '" << patternText << "' gave up on a text of " << text.size()
                                           << " characters: " << e.what());
        return false;
    }
}

bool UriMatch::find(const std::string& text) const { return find(pattern_, text_, text); }

}  // namespace tandrix::strategy
