/*
 * Turns the text of an HTTP date into epoch milliseconds in one forward pass, without a fixed
 * format. Reader::read looks at the next character and lets word(), number(), offset() or
 * comment() consume a token and record it in the fields; finish() then checks the ranges and
 * computes the result. The fields start as "not seen", which is how a second month, year or time
 * is noticed and refused. Nothing resets them, so a Reader serves one text only.
 */
#include "net/HttpDate.h"

#include "platform/Exception.h"

#include <array>
#include <chrono>
#include <ctime>
#include <string>

namespace net {

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAYS = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// The offset is what the zone's clock shows minus UTC, so zones west of Greenwich are negative:
// est is -300, five hours behind.
struct Zone {
    std::string_view name;
    int32_t offsetMinutes;
};
constexpr std::array<Zone, 12> ZONES = {{{"gmt", 0},
                                         {"ut", 0},
                                         {"utc", 0},
                                         {"z", 0},
                                         {"est", -300},
                                         {"edt", -240},
                                         {"cst", -360},
                                         {"cdt", -300},
                                         {"mst", -420},
                                         {"mdt", -360},
                                         {"pst", -480},
                                         {"pdt", -420}}};

// Numbers of more digits than this are refused before they can overflow.
constexpr int MAX_DIGITS = 9;

[[noreturn]] void fail(std::string_view text) {
    throw platform::IllegalArgumentException("Unparseable date: \"" + std::string(text) + "\"");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1994-11-06 era is 4, yoe 394, doy 250 and doe 144155, and 584388 +
    // 144155 - 719468 gives 9075 days.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int32_t daysInMonth(int64_t year, int32_t month) {
    static constexpr int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is 1 to 12 here; finish() calls this only after a month name has been read.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

int32_t currentUtcYear() {
    using namespace std::chrono;
    const auto today = floor<days>(system_clock::now());
    return static_cast<int32_t>(static_cast<int>(year_month_day(today).year()));
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    int64_t read(int32_t currentYear) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (isLetter(c)) {
                word();
            } else if (isDigit(c)) {
                number();
            } else if ((c == '+' || c == '-') && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]) &&
                       (hour_ >= 0 || zone_)) {
                // A sign before digits is an offset only once a time or zone has been read.
                // Earlier it is a separator, as in 06-Nov-94, where the 94 must reach number().
                offset();
            } else if (c == '(') {
                comment();
            } else if (static_cast<unsigned char>(c) <= 0x20 || c == ',' || c == '.' || c == '/' ||
                       c == '-' || c == '+') {
                ++pos_;
            } else {
                fail(text_);
            }
        }
        return finish(currentYear);
    }

private:
    void word() {
        std::string w;
        while (pos_ < text_.size() && isLetter(text_[pos_])) {
            // Setting bit 0x20 lower-cases an ASCII letter; the loop condition lets nothing else
            // through.
            w += static_cast<char>(text_[pos_] | 0x20);
            ++pos_;
        }
        if (w == "am" || w == "pm") {
            if (amPm_ != 0) fail(text_);
            amPm_ = w == "am" ? 1 : 2;
            return;
        }
        for (const Zone& z : ZONES) {
            if (w == z.name) {
                // "GMT+0100": a later offset refines the zone named first.
                if (!zone_) offsetMinutes_ = z.offsetMinutes;
                zone_ = true;
                return;
            }
        }
        // Three letters are the fewest that tell March from May and June from July. Any longer
        // prefix of the full name is accepted too.
        if (w.size() >= 3) {
            for (size_t i = 0; i < MONTHS.size(); ++i) {
                if (MONTHS[i].starts_with(w)) {
                    if (month_ >= 0) fail(text_);
                    month_ = static_cast<int32_t>(i) + 1;
                    return;
                }
            }
            // A week day is consumed but not recorded, so one that disagrees with the date goes
            // unnoticed.
            for (std::string_view day : WEEKDAYS)
                if (day.starts_with(w)) return;
        }
        fail(text_);
    }

    // Reads a run of digits; ndigits receives its length.
    int64_t digits(int& ndigits) {
        int64_t value = 0;
        ndigits = 0;
        while (pos_ < text_.size() && isDigit(text_[pos_])) {
            if (++ndigits > MAX_DIGITS) fail(text_);
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        return value;
    }

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool atDigit() const { return pos_ < text_.size() && isDigit(text_[pos_]); }

    void number() {
        int n = 0;
        const int64_t value = digits(n);
        // A colon directly after the digits makes them the hour. Minutes must follow, while
        // seconds are optional and stay 0 without them.
        if (at(':')) {
            if (hour_ >= 0) fail(text_);
            hour_ = value;
            ++pos_;
            if (!atDigit()) fail(text_);
            minute_ = digits(n);
            second_ = 0;
            if (at(':')) {
                ++pos_;
                if (!atDigit()) fail(text_);
                second_ = digits(n);
                // Fractions of a second are dropped.
                if (at('.')) {
                    ++pos_;
                    while (atDigit()) ++pos_;
                }
            }
            return;
        }
        // Three or more digits can only be a year. Shorter runs fill the day first and then the
        // year, so 06-Nov-94 gives day 6 and year 94. yearDigits_ lets finish() tell 94 from 0094.
        if (n >= 3) {
            if (year_ >= 0) fail(text_);
            year_ = value;
            yearDigits_ = n;
        } else if (day_ < 0) {
            day_ = value;
        } else if (year_ < 0) {
            year_ = value;
            yearDigits_ = n;
        } else {
            fail(text_);
        }
    }

    void offset() {
        const int sign = text_[pos_] == '-' ? -1 : 1;
        ++pos_;
        int n = 0;
        int64_t value = digits(n);
        int64_t hours = 0;
        int64_t minutes = 0;
        // One or two digits are hours, optionally with ":mm"; three or four are hours and minutes
        // run together. "-0530" has the value 530, so 5 hours and 30 minutes, and is stored as
        // -330.
        if (n <= 2) {
            hours = value;
            if (at(':')) {
                ++pos_;
                int m = 0;
                minutes = digits(m);
                if (m != 2) fail(text_);
            }
        } else if (n <= 4) {
            hours = value / 100;
            minutes = value % 100;
        } else {
            fail(text_);
        }
        if (hours > 23 || minutes > 59) fail(text_);
        // Overwrites the offset of a zone name read earlier: "GMT+0100" ends with 60.
        offsetMinutes_ = static_cast<int32_t>(sign * (hours * 60 + minutes));
        zone_ = true;
    }

    void comment() {
        int depth = 0;
        // The first pass consumes the opening parenthesis and raises depth to 1, so nested
        // comments end at their matching one. Text that runs out first is refused.
        do {
            if (pos_ >= text_.size()) fail(text_);
            if (text_[pos_] == '(') ++depth;
            if (text_[pos_] == ')') --depth;
            ++pos_;
        } while (depth > 0);
    }

    int64_t finish(int32_t currentYear) {
        if (year_ < 0 || month_ < 0 || day_ < 0) fail(text_);
        int64_t year = year_;
        // With a current year of 2024, 43 becomes 2043 and stays, while 94 becomes 2094, lies
        // beyond 2043 and drops to 1994.
        if (yearDigits_ <= 2) {
            year += currentYear / 100 * 100;
            if (year > currentYear + 19) year -= 100;
        }
        if (year < 1 || year > 9999) fail(text_);
        int64_t hour = hour_ < 0 ? 0 : hour_;
        if (amPm_ != 0) {
            if (hour < 1 || hour > 12) fail(text_);
            // 12 am becomes 0, 12 pm stays 12 and 1 pm becomes 13. A marker without a time has
            // already failed, because the missing hour counts as 0.
            hour = hour % 12 + (amPm_ == 2 ? 12 : 0);
        }
        // A leap second (:60) runs on into the next minute.
        if (hour > 23 || minute_ > 59 || second_ > 60) fail(text_);
        if (day_ < 1 || day_ > daysInMonth(year, month_)) fail(text_);

        const int64_t secondsOfDay = hour * 3600 + minute_ * 60 + second_;
        if (zone_) {
            // The offset is subtracted to get back to UTC. 06 Nov 1994 08:49:37 GMT is 9075 *
            // 86400 + 31777 = 784111777 seconds; with +0100 it would be 3600 less.
            const int64_t seconds =
                daysFromCivil(year, month_, day_) * 86400 + secondsOfDay - int64_t{offsetMinutes_} * 60;
            return seconds * 1000;
        }
        std::tm local{};
        local.tm_year = static_cast<int>(year - 1900);
        local.tm_mon = month_ - 1;
        local.tm_mday = static_cast<int>(day_);
        local.tm_hour = static_cast<int>(hour);
        local.tm_min = static_cast<int>(minute_);
        local.tm_sec = static_cast<int>(second_);
        // A negative value lets mktime decide whether daylight saving time applies on that date in
        // the process's time zone.
        local.tm_isdst = -1;
        const std::time_t t = std::mktime(&local);
        return static_cast<int64_t>(t) * 1000;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int64_t year_ = -1;
    int yearDigits_ = 0;
    int32_t month_ = -1;
    int64_t day_ = -1;
    int64_t hour_ = -1;
    int64_t minute_ = 0;
    int64_t second_ = 0;
    int amPm_ = 0;
    bool zone_ = false;
    int32_t offsetMinutes_ = 0;
};

}  // namespace

int64_t HttpDate::parse(std::string_view text) { return parse(text, currentUtcYear()); }

int64_t HttpDate::parse(std::string_view text, int32_t currentYear) {
    return Reader(text).read(currentYear);
}

}  // namespace net
