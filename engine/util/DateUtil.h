#pragma once
// Date texts for the cache's day directories and for dated names, answered
// from a cached day and a cached minute so that a date is formatted only when
// an instant leaves them. Instants are milliseconds since 1970 (UTC).

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

class DateUtil {
public:
    // The day window always spans this much from local midnight, also on days
    // on which the clock moves for daylight saving time.
    static constexpr int64_t DAY_MILLIS = 86400000;
    static constexpr int64_t MINUTE_MILLIS = 60000;

    DateUtil() = delete;

    // The local day of the instant as "yyyyMMdd".
    static std::string fastFormatyyyyMMdd(int64_t date);
    static std::string fastFormatyyyyMMdd(std::chrono::system_clock::time_point date);

    // Start of the local day holding t, and that start + DAY_MILLIS (saturated).
    static int64_t dayFloor(int64_t t);
    static int64_t dayCeil(int64_t t);

    // The UTC minute of the instant as "yyyyMMddHHmm".
    static std::string fastFormatUTCyyyyMMddHHmm(int64_t date);
    static std::string fastFormatUTCyyyyMMddHHmm(std::chrono::system_clock::time_point date);

    // The UTC minute followed by the milliseconds into it as five digits:
    // 15:26:00.123 UTC on 14 March 2007 gives "20070314152600123".
    static std::string fastFormatUTCyyyyMMddHHmmssSSS(int64_t date);
    static std::string fastFormatUTCyyyyMMddHHmmssSSS(std::chrono::system_clock::time_point date);

    // Replaces the cached day by the one holding the instant.
    static void updateyyyyMMddCached(int64_t date);

    // The operations fail with platform::IllegalArgumentException for instants
    // whose day or minute does not fit the calendar or the millisecond range.
};

}  // namespace util
