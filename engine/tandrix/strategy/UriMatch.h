#pragma once
// A regular expression of the strategy document, kept with its text.
// Patterns are applied as searches (a match anywhere in the text unless the
// pattern anchors itself) and mean what they mean in the proxy
// auto-configuration script they are also written into: "^" and "$" hold at
// the ends of the whole text only and "." stops at a line break.
//
// UriMatch(text) fails with platform::IllegalArgumentException
// "Bad regular expression '" + text + "': " + the reason when the text does
// not compile. find(text) is true when the pattern occurs in the text; a
// search that the regular-expression engine gives up on (too complex for the
// text) counts as not found and is logged.

#include <boost/regex.hpp>

#include <string>

namespace tandrix::strategy {

class UriMatch {
public:
    explicit UriMatch(const std::string& pattern);

    const std::string& getPatternText() const { return text_; }
    const boost::regex& getPattern() const { return pattern_; }
    bool find(const std::string& text) const;

    // The same search for any compiled pattern of the document.
    static boost::regex compile(const std::string& text);
    static bool find(const boost::regex& pattern, const std::string& patternText, const std::string& text);

private:
    std::string text_;
    boost::regex pattern_;
};

}  // namespace tandrix::strategy
