#pragma once
// One header condition of a request matcher: the request must carry the
// header, and the pattern must occur in its value (the last value of the
// name, as HttpHeaders::getHeader gives it). The pattern is searched as a
// UriMatch is.

#include <boost/regex.hpp>

#include <string>

namespace tandrix::strategy {

class HeaderMatch {
public:
    // platform::IllegalArgumentException when the pattern does not compile.
    HeaderMatch(std::string headerName, const std::string& pattern);

    const std::string& getHeaderName() const { return headerName_; }
    const std::string& getPatternText() const { return text_; }
    bool find(const std::string& value) const;

private:
    std::string headerName_;
    std::string text_;
    boost::regex pattern_;
};

}  // namespace tandrix::strategy
