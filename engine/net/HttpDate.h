#pragma once
// Lenient reading of the dates in HTTP header values: the three HTTP-date
// forms (Sun, 06 Nov 1994 08:49:37 GMT; Sunday, 06-Nov-94 08:49:37 GMT;
// Sun Nov  6 08:49:37 1994) and their near relatives. Week days are ignored,
// months are English names (three letters or more), the zone may be GMT, UT,
// UTC, Z, a numeric offset (+0100, -05:00, GMT+1) or a North American zone
// name; a date without a zone is local time. Parenthesised comments are
// skipped. A two-digit year lies at most 19 years after the current year and
// otherwise in the past.

#include <cstdint>
#include <string_view>

namespace net {

class HttpDate {
public:
    HttpDate() = delete;

    // Milliseconds since 1970-01-01 00:00 UTC. Text that is not a date fails
    // with platform::IllegalArgumentException.
    static int64_t parse(std::string_view text);
    // The same with the year that two-digit years are placed around.
    static int64_t parse(std::string_view text, int32_t currentYear);
};

}  // namespace net
