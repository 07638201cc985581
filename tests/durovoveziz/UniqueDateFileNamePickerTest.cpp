/*
 * Drives the file name picker over temporary directories and checks both the paths it returns and
 * the per-day properties file it leaves behind. A path reads day/hh/name-run-unique plus suffix:
 * the run comes from the day's file, while hh and unique are counters held by the picker object.
 * Creating a second picker on the same directory stands for a process restart. The clock is passed
 * in as an argument, so the tests move between days by choosing the time of each pick.
 */
#include "durovoveziz/UniqueDateFileNamePicker.h"

#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestText.h"
#include "util/AsyncPersistentProps.h"
#include "util/DateUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace durovoveziz {
namespace {

// Noon of a fixed local day, so that every offset used stays in that day.
const int64_t DAY = util::DateUtil::dayFloor(1700000000000);
const int64_t NOON = DAY + 12 * 3600 * 1000;

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses the file as it is on disk right after a pick, so the checks built on it need the run
// count to be written before pickUniqueFileName returns.
util::AsyncPersistentProps::Table propsOf(const std::filesystem::path& p) {
    util::AsyncPersistentProps::Table t;
    util::AsyncPersistentProps::parse(readFile(p), t);
    return t;
}

// The run count lives inside the day's own directory, which is why a new day starts again at run
// 0.
std::filesystem::path pickFile(const testsupport::TempDir& dir, int64_t t) {
    return dir.path() / util::DateUtil::fastFormatyyyyMMdd(t) / UniqueDateFileNamePicker::NAMEPICK_FILE;
}

// The stored value is the next run to hand out, not the current one: the first picker uses run 0
// and leaves 1, the second uses run 1 and leaves 2. Within one picker the run stays fixed while hh
// and unique advance, so its second pick is 01/b-0-1.
TEST(UniqueDateFileNamePickerTest, FirstPickCreatesTheDayAndRestartsTakeTheNextRun) {
    testsupport::TempDir dir;
    const std::string day = util::DateUtil::fastFormatyyyyMMdd(NOON);
    UniqueDateFileNamePicker first(dir.path(), ".dat");
    EXPECT_EQ(first.pickUniqueFileName("http://127.0.0.1/a.txt", NOON), day + "/00/127.0.0.1a.txt-0-0.dat");
    EXPECT_EQ(propsOf(pickFile(dir, NOON)).at(UniqueDateFileNamePicker::RUNS_KEY), "1");
    const std::string text = readFile(pickFile(dir, NOON));
    // A result of 0 from rfind with start 0 means the text begins with the given string.
    EXPECT_EQ(text.rfind("#UniqueFilenamePicker daily runs", 0), 0u) << text;
    EXPECT_EQ(first.pickUniqueFileName("b", NOON + 1), day + "/01/b-0-1.dat");

    // A second picker over the same directory: a restarted process.
    UniqueDateFileNamePicker second(dir.path(), ".head");
    // A new picker starts hh and unique at 0 again, so the run is what separates b-1-0 from names
    // of the first picker.
    EXPECT_EQ(second.pickUniqueFileName("b", NOON + 2), day + "/00/b-1-0.head");
    EXPECT_EQ(propsOf(pickFile(dir, NOON)).at(UniqueDateFileNamePicker::RUNS_KEY), "2");
}

// Opening a day rewrites its file, and entries the picker does not own must survive that. The
// stored 7 is used for this run and 8 is written back.
TEST(UniqueDateFileNamePickerTest, OtherKeysOfTheNamePickFileAreKept) {
    testsupport::TempDir dir;
    dir.write(util::DateUtil::fastFormatyyyyMMdd(NOON) + "/" + UniqueDateFileNamePicker::NAMEPICK_FILE,
              "#old\ndurovoveziz.namepick.runs=7\nother=kept\n");
    UniqueDateFileNamePicker picker(dir.path(), ".dat");
    EXPECT_NE(picker.pickUniqueFileName("x", NOON).find("/x-7-0.dat"), std::string::npos);
    const auto props = propsOf(pickFile(dir, NOON));
    EXPECT_EQ(props.at(UniqueDateFileNamePicker::RUNS_KEY), "8");
    EXPECT_EQ(props.at("other"), "kept");
}

// An unreadable run count is an error for the caller and not a silent restart at 0, which could
// repeat names of earlier runs.
TEST(UniqueDateFileNamePickerTest, ARunThatIsNoNumberFails) {
    testsupport::TempDir dir;
    dir.write(util::DateUtil::fastFormatyyyyMMdd(NOON) + "/" + UniqueDateFileNamePicker::NAMEPICK_FILE,
              "durovoveziz.namepick.runs=seven\n");
    UniqueDateFileNamePicker picker(dir.path(), ".dat");
    EXPECT_THROW(picker.pickUniqueFileName("x", NOON), platform::NumberFormatException);
}

// A leading http goes only when the text is longer than eight characters: http1234 stays whole,
// http12345 becomes 12345. The s of https remains. Dots are collapsed after forbidden characters
// are gone, so a.?.b ends as a.b, and a text of nothing but such characters gives an empty name.
TEST(UniqueDateFileNamePickerTest, UrlNames) {
    struct Case {
        std::string text;
        std::string name;
    };
    // 26 + 10 + 25 characters. Shortening cuts from the middle: the characters at indexes 29 and
    // 30, here 3 and 4, are dropped, so both ends survive and 59 characters remain.
    const std::string sixtyOne = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";
    ASSERT_EQ(sixtyOne.size(), 61u);
    const std::vector<Case> cases = {
        {"http1234", "http1234"},
        {"http12345", "12345"},
        {"https://host/x", "shostx"},
        {"a..b", "a.b"},
        {"a.?.b", "a.b"},
        {"a.b", "a.b"},
        {".a", ".a"},
        {"?*/:", ""},
        {sixtyOne, sixtyOne.substr(0, 29) + sixtyOne.substr(31)},
    };
    testsupport::TempDir dir;
    UniqueDateFileNamePicker picker(dir.path(), ".dat");
    // One picker serves the whole table, so unique keeps counting across different names and
    // equals the index of the case.
    int64_t unique = 0;
    for (const Case& c : cases) {
        const std::string path = picker.pickUniqueFileName(c.text, NOON);
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(file, c.name + "-0-" + std::to_string(unique++) + ".dat") << c.text;
    }
    EXPECT_EQ((sixtyOne.substr(0, 29) + sixtyOne.substr(31)).size(), 59u);
}

TEST(UniqueDateFileNamePickerTest, CountersRotateAndTheNextDayStartsAfresh) {
    testsupport::TempDir dir;
    UniqueDateFileNamePicker picker(dir.path(), ".dat");
    std::string last;
    for (int i = 0; i < 257; ++i) last = picker.pickUniqueFileName("n", NOON);
    const std::string day = util::DateUtil::fastFormatyyyyMMdd(NOON);
    // 257 picks: hh wrapped back to 00 at the 257th, unique went on.
    EXPECT_EQ(last, day + "/00/n-0-256.dat");
    EXPECT_EQ(picker.pickUniqueFileName("n", NOON), day + "/01/n-0-257.dat");

    // The end of the day is the next day's start; hh carries on.
    const int64_t next = DAY + util::DateUtil::DAY_MILLIS;
    const std::string nextDay = util::DateUtil::fastFormatyyyyMMdd(next);
    // Guards the premise of the next check: on a local day longer than DAY_MILLIS the sum would
    // still fall on the same date.
    ASSERT_NE(nextDay, day);
    EXPECT_EQ(picker.pickUniqueFileName("n", next), nextDay + "/02/n-0-0.dat");
}

// The clock set back a day: before, every pick failed with "Time can't be
// before today: now=...". Now the earlier day is opened again with a fresh
// run and every name stays unique.
TEST(UniqueDateFileNamePickerTest, ClockSetBackKeepsNamesUnique) {
    testsupport::TempDir dir;
    UniqueDateFileNamePicker picker(dir.path(), ".dat");
    std::set<std::string> names;
    const int64_t tomorrow = NOON + util::DateUtil::DAY_MILLIS;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(names.insert(picker.pickUniqueFileName("n", NOON)).second);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(names.insert(picker.pickUniqueFileName("n", tomorrow)).second);
    std::string back;
    // These picks reopen the first day, whose file already holds 1, so they run from n-1-0 to
    // n-1-2 and cannot meet the earlier n-0-0 to n-0-2.
    for (int i = 0; i < 3; ++i) {
        back = picker.pickUniqueFileName("n", NOON + 1);
        EXPECT_TRUE(names.insert(back).second) << back;
    }
    EXPECT_EQ(back.substr(0, 8), util::DateUtil::fastFormatyyyyMMdd(NOON));
    EXPECT_NE(back.find("/n-1-2.dat"), std::string::npos) << back;
    // And forward again: the day after opens with its next run.
    const std::string again = picker.pickUniqueFileName("n", tomorrow);
    // The later day was opened once before with run 0, so it now gets run 1, with unique back at
    // 0.
    EXPECT_NE(again.find("/n-1-0.dat"), std::string::npos) << again;
    EXPECT_TRUE(names.insert(again).second);
}

}  // namespace
}  // namespace durovoveziz
