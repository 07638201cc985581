/*
 * Formats instants as day and minute texts through two one-entry caches, one for the local day and
 * one for the UTC minute. A lookup takes the lock, refreshes the cached window if it does not hold
 * the instant, and reads the text or a bound of the window while still locked. The time_point
 * overloads only convert to milliseconds and pass on. A conversion that fails during a refresh
 * throws before the cache is touched, so the previous entry stays usable.
 */
#include "util/DateUtil.h"

#include "platform/Exception.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

namespace util {

namespace {

// The class-wide lock and both caches; a text and its window are always
// replaced together under the lock.
struct State {
    std::mutex mutex;
    std::optional<std::string> yyyyMMddCached;
    // -1 marks a window not yet filled. No real window starts there, since starts are whole
    // seconds and so multiples of 1000.
    int64_t yyyyMMddMinTime = -1;
    int64_t yyyyMMddExpires = -1;
    std::optional<std::string> UTCyyyyMMddHHmmCached;
    int64_t UTCyyyyMMddHHmmMinTime = -1;
    int64_t UTCyyyyMMddHHmmExpires = -1;
};

State& state() {
    // Leaked on purpose: threads may still name files while the process exits.
    static State* s = new State();
    return *s;
}

int64_t toMillis(std::chrono::system_clock::time_point date) {
    return std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// Rounds towards negative infinity, so that instants before 1970 fall into
// the second (and day) that holds them.
int64_t floorDiv(int64_t a, int64_t b) {
    // Division truncates towards zero: -1 / 1000 is 0 with remainder -1, so q drops to -1, the
    // second before 1970.
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

[[noreturn]] void outOfRange(int64_t date) {
    throw platform::IllegalArgumentException("Date out of range: " + std::to_string(date));
}

int64_t secondsToMillis(int64_t seconds, int64_t date) {
    int64_t ms;
    if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) outOfRange(date);
    return ms;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // b is a positive window length in this file, so a sum can overflow only upwards.
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
    return sum;
}

// The window is half-open: the instant equal to expires already belongs to the next one.
bool valid(int64_t minTime, int64_t expires, int64_t t) {
    return minTime != -1 && expires != -1 && minTime <= t && t < expires;
}

// Caller holds the lock.
void updateDay(State& s, int64_t date) {
    // Picks up a changed TZ setting for the next day formatted.
    tzset();
    time_t seconds = static_cast<time_t>(floorDiv(date, 1000));
    std::tm local{};
    if (!localtime_r(&seconds, &local)) outOfRange(date);
    char text[48];
    // tm_year counts from 1900 and is widened first, so that adding 1900 cannot overflow an int;
    // tm_mon counts from 0.
    std::snprintf(text, sizeof text, "%04lld%02d%02d", static_cast<long long>(local.tm_year) + 1900,
                  local.tm_mon + 1, local.tm_mday);

    // Back to an instant: local midnight of that day, letting the zone rules
    // decide whether daylight saving time is in force then.
    std::tm midnight{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday;
    midnight.tm_isdst = -1;
    // -1 is also the valid instant one second before 1970, so errno has to tell an error from a
    // result.
    errno = 0;
    time_t start = std::mktime(&midnight);
    if (start == static_cast<time_t>(-1) && errno != 0) {
        std::string shown = text;
        throw platform::IllegalStateException(
            "Parse error",
            std::make_exception_ptr(platform::ParseException("Unparseable date: \"" + shown + "\"", 0)));
    }
    int64_t minTime = secondsToMillis(static_cast<int64_t>(start), date);
    s.yyyyMMddCached = text;
    s.yyyyMMddMinTime = minTime;
    s.yyyyMMddExpires = saturatingAdd(minTime, DateUtil::DAY_MILLIS);
}

void ensureDay(State& s, int64_t date) {
    if (!valid(s.yyyyMMddMinTime, s.yyyyMMddExpires, date)) updateDay(s, date);
}

// Caller holds the lock.
void ensureMinute(State& s, int64_t date) {
    if (valid(s.UTCyyyyMMddHHmmMinTime, s.UTCyyyyMMddHHmmExpires, date)) return;
    time_t seconds = static_cast<time_t>(floorDiv(date, 1000));
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) outOfRange(date);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld%02d%02d%02d%02d", static_cast<long long>(utc.tm_year) + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    // Dropping the seconds leaves the start of the minute, which timegm, the UTC counterpart of
    // mktime, turns back into an instant.
    utc.tm_sec = 0;
    errno = 0;
    time_t start = timegm(&utc);
    if (start == static_cast<time_t>(-1) && errno != 0) outOfRange(date);
    int64_t minTime = secondsToMillis(static_cast<int64_t>(start), date);
    s.UTCyyyyMMddHHmmCached = text;
    s.UTCyyyyMMddHHmmMinTime = minTime;
    s.UTCyyyyMMddHHmmExpires = saturatingAdd(minTime, DateUtil::MINUTE_MILLIS);
}

}  // namespace

std::string DateUtil::fastFormatyyyyMMdd(int64_t date) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ensureDay(s, date);
    return *s.yyyyMMddCached;
}

std::string DateUtil::fastFormatyyyyMMdd(std::chrono::system_clock::time_point date) {
    // Takes no lock itself: the other overload does, and one thread must not lock a std::mutex
    // twice.
    return fastFormatyyyyMMdd(toMillis(date));
}

int64_t DateUtil::dayFloor(int64_t t) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ensureDay(s, t);
    return s.yyyyMMddMinTime;
}

int64_t DateUtil::dayCeil(int64_t t) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ensureDay(s, t);
    // An instant exactly at midnight gets the end of the day it starts, not itself.
    return s.yyyyMMddExpires;
}

// Refreshes even when the cached window already holds the instant, which also rereads the time
// zone.
void DateUtil::updateyyyyMMddCached(int64_t date) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    updateDay(s, date);
}

std::string DateUtil::fastFormatUTCyyyyMMddHHmm(int64_t date) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ensureMinute(s, date);
    return *s.UTCyyyyMMddHHmmCached;
}

std::string DateUtil::fastFormatUTCyyyyMMddHHmm(std::chrono::system_clock::time_point date) {
    return fastFormatUTCyyyyMMddHHmm(toMillis(date));
}

std::string DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(int64_t date) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ensureMinute(s, date);
    // The offset into the minute runs from 0 to 59999, so five digits suffice: 42.007 seconds
    // gives 42007. This relies on ensureMinute having just made the window hold date.
    char millis[32];
    std::snprintf(millis, sizeof millis, "%05lld",
                  static_cast<long long>(date - s.UTCyyyyMMddHHmmMinTime));
    return *s.UTCyyyyMMddHHmmCached + millis;
}

std::string DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(std::chrono::system_clock::time_point date) {
    return fastFormatUTCyyyyMMddHHmmssSSS(toMillis(date));
}

}  // namespace util
