#pragma once
// Chooses the relative path of every file the cache creates (".dat" content
// files, ".head" header files): grouped by local calendar day, spread over
// 256 subdirectories, with a readable part of the request URL, the run
// number of this process on that day and a per-day counter:
//
//   yyyyMMdd "/" hh "/" urlName "-" run "-" unique suffix
//
// hh rotates 00..ff over every pick of the picker. The run number comes from
// the day's "namepick.props.weak" ("durovoveziz.namepick.runs", rewritten
// with the next number when this picker opens the day), so restarted
// processes never reuse each other's names. urlName keeps letters, digits,
// '-', '_', ' ' and '.' (never two dots in a row), drops a leading "http"
// from names longer than 8 characters, and keeps the first 29 and last 30
// characters of names longer than 60.
//
// A time before the open day (the clock was set back) opens the day of that
// time again with a fresh run, so names stay unique.
//
// Thread-safe: each pick runs whole under the picker's lock. Failures of the
// name-pick file (platform::IOException, platform::NumberFormatException for
// a run that is not a decimal number) pass to the caller; the day then
// counts as opened without a file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace durovoveziz {

class UniqueDateFileNamePicker {
public:
    static constexpr const char* NAMEPICK_FILE = "namepick.props.weak";
    static constexpr const char* RUNS_KEY = "durovoveziz.namepick.runs";
    static constexpr const char* RUNS_COMMENT = "UniqueFilenamePicker daily runs";

    UniqueDateFileNamePicker(std::filesystem::path baseDir, std::string suffix);

    // text: the name to encode (the request's URI); now: ms since the epoch.
    std::string pickUniqueFileName(const std::string& text, int64_t now);

private:
    // Hold lock_.
    void initToday(int64_t now);
    std::string nextHex();
    static std::string urlName(const std::string& text);

    std::mutex lock_;
    const std::filesystem::path baseDir_;
    const std::string suffix_;
    int64_t todayFloor_ = -1;
    int64_t todayCeil_ = -1;
    std::string todayyyyyMMdd_;
    int32_t todayRunCount_ = 0;
    int64_t todayUniqueCount_ = 0;
    uint8_t hexCounter_ = 0;
};

}  // namespace durovoveziz
