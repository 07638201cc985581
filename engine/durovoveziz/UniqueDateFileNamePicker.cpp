/*
 * Builds relative file names meant not to repeat. Each pick first checks that its time lies in the
 * open day; if not, it opens a day by reading that day's run number from disk and storing the next
 * one. The name then joins the date, a rotating directory, the shortened URL text, the run number
 * and a counter.
 */
#include "durovoveziz/UniqueDateFileNamePicker.h"

#include "platform/Exception.h"
#include "util/AsyncPersistentProps.h"
#include "util/DateUtil.h"
#include "util/FileUtil.h"

#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace durovoveziz {

namespace {

// A decimal 32-bit number, or the number-format failure.
int32_t parseRunCount(const std::string& text) {
    size_t i = 0;
    // True for either sign: it only skips the first character, and the minus is looked at again
    // after the digits.
    const bool negative = !text.empty() && (text[0] == '-' || text[0] == '+');
    if (negative) i = 1;
    if (i == text.size()) throw platform::NumberFormatException("For input string: \"" + text + "\"");
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') throw platform::NumberFormatException("For input string: \"" + text + "\"");
        value = value * 10 + (c - '0');
        // Tested at each digit, so a long string cannot overflow the 64-bit value. The bound lets
        // 2147483648 through because "-2147483648" is valid; without the minus, the range check
        // after the loop refuses it.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            throw platform::NumberFormatException("For input string: \"" + text + "\"");
    }
    if (text[0] == '-') value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        throw platform::NumberFormatException("For input string: \"" + text + "\"");
    return static_cast<int32_t>(value);
}

int64_t wallClockMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UniqueDateFileNamePicker::UniqueDateFileNamePicker(std::filesystem::path baseDir, std::string suffix)
    : baseDir_(std::move(baseDir)), suffix_(std::move(suffix)) {}

std::string UniqueDateFileNamePicker::urlName(const std::string& text) {
    std::string name = util::FileUtil::sanitizeFileName(text);
    if (name.size() > 8 && name.compare(0, 4, "http") == 0) name.erase(0, 4);
    // A 100-character name keeps characters 0 to 28 and 70 to 99, so 59 remain.
    if (name.size() > 60) name = name.substr(0, 29) + name.substr(name.size() - 30);
    return name;
}

std::string UniqueDateFileNamePicker::pickUniqueFileName(const std::string& text, int64_t now) {
    std::lock_guard<std::mutex> g(lock_);
    // A time before the open day means the clock was set back: that day is
    // opened again, under a fresh run number, so that no name repeats.
    if (todayFloor_ == -1 || now < todayFloor_ || now >= todayCeil_) initToday(now);
    const std::string name = urlName(text);
    const std::string hh = nextHex();
    // Starts at 0 again whenever a day is opened, while the directory counter carries on.
    const int64_t unique = todayUniqueCount_++;
    return todayyyyyMMdd_ + "/" + hh + "/" + name + "-" + std::to_string(todayRunCount_) + "-" +
           std::to_string(unique) + suffix_;
}

std::string UniqueDateFileNamePicker::nextHex() {
    static constexpr char digits[] = "0123456789abcdef";
    // The byte wraps from 255 to 0 by itself; 0x3a gives "3a".
    const uint8_t b = hexCounter_++;
    return std::string{digits[b >> 4], digits[b & 0x0f]};
}

void UniqueDateFileNamePicker::initToday(int64_t now) {
    todayFloor_ = util::DateUtil::dayFloor(now);
    todayCeil_ = todayFloor_ > INT64_MAX - util::DateUtil::DAY_MILLIS ? INT64_MAX
                                                                      : todayFloor_ + util::DateUtil::DAY_MILLIS;
    todayyyyyMMdd_ = util::DateUtil::fastFormatyyyyMMdd(now);
    todayUniqueCount_ = 0;
    todayRunCount_ = 0;

    const std::filesystem::path dayDir = baseDir_ / todayyyyyMMdd_;
    const std::filesystem::path pickFile = dayDir / NAMEPICK_FILE;
    util::AsyncPersistentProps::Table props;
    std::error_code ec;
    if (std::filesystem::exists(pickFile, ec)) {
        std::ifstream in(pickFile, std::ios::binary);
        if (!in) throw platform::IOException("Unable to read " + pickFile.string());
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The iterators stop at a read error just as at the end of the file; this test tells the
        // two apart.
        if (in.bad()) throw platform::IOException("Unable to read " + pickFile.string());
        util::AsyncPersistentProps::parse(bytes, props);
    }
    // This picker takes the stored number and leaves the next one: with 4 in the file it uses 4
    // and writes 5. Without an entry it uses 0 and writes 1.
    if (auto it = props.find(RUNS_KEY); it != props.end()) todayRunCount_ = parseRunCount(it->second);
    props[RUNS_KEY] = std::to_string(static_cast<int64_t>(todayRunCount_) + 1);

    if (!std::filesystem::is_directory(dayDir, ec)) {
        std::filesystem::create_directories(dayDir, ec);
        // Only the directory's presence counts, so another process creating it in the meantime is
        // no failure.
        if (!std::filesystem::is_directory(dayDir, ec))
            throw platform::IOException("Unable to create directory: " + dayDir.string());
    }

    std::string text = "#";
    text += RUNS_COMMENT;
    text += util::AsyncPersistentProps::LINE_SEPARATOR;
    util::AsyncPersistentProps::render(props, util::AsyncPersistentProps::formatDate(wallClockMillis()), text);
    // Replaced whole: a sibling temporary, synced, renamed over the old file.
    const std::filesystem::path temp = dayDir / (std::string(NAMEPICK_FILE) + util::AsyncPersistentProps::TEMP_SUFFIX);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Tested after close, which flushes, so that a failed open, write or flush shows here.
        if (!out) {
            std::filesystem::remove(temp, ec);
            throw platform::IOException("Unable to write " + temp.string());
        }
    }
    util::FileUtil::renameDurably(temp, pickFile);
}

}  // namespace durovoveziz
