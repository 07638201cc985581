// The choice of suspects for a corrupted range: the order of the answers over
// successive calls, the ranking of writers, earlier writers that stay
// candidates, ranges nobody wrote, and the bound on one call's search.
// Writes are attributed through the repair file's writer lookup, one name per
// scope on the test thread.

#include "io/FileRaf.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/SuspectOrder.h"
#include "kelvra/SuspectScheduler.h"
#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestText.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using kelvra::RepairRaf;
using kelvra::SuspectOrder;
using kelvra::SuspectScheduler;
using util::Range;
using util::RangeSet;

namespace {

using testsupport::messageOf;

thread_local std::optional<std::string> currentWriter;

std::optional<std::string> lookupWriter() { return currentWriter; }

// URL texts sort in the order of their letters.
std::string url(char letter) { return std::string("http://127.0.0.1:1/") + letter; }

std::string letters(std::vector<std::string> urls) {
    std::sort(urls.begin(), urls.end());
    std::string text;
    for (const std::string& u : urls) {
        if (!text.empty()) text += "+";
        text += u.back();
    }
    return text;
}

struct Write {
    char writer;
    int64_t min;
    int64_t max;
};

class SuspectSchedulerTest : public ::testing::Test {
protected:
    // A repair file over [0, 999] of a fresh data file.
    std::shared_ptr<RepairRaf> make(std::shared_ptr<RangeSet> committed = nullptr) {
        auto file = std::make_shared<io::FileRaf>(dir_ / "data", "rw");
        return std::make_shared<RepairRaf>(file, std::move(committed), RangeSet(Range(0, 999)), &lookupWriter);
    }

    static void write(RepairRaf& raf, const Write& w) {
        const std::optional<std::string> previous = currentWriter;
        currentWriter = url(w.writer);
        const std::vector<uint8_t> bytes(static_cast<size_t>(w.max - w.min + 1), static_cast<uint8_t>(w.writer));
        raf.seekAndWrite(w.min, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
        currentWriter = previous;
    }

    static void writeAll(RepairRaf& raf, const std::vector<Write>& writes) {
        for (const Write& w : writes) write(raf, w);
    }

    // The next answers as letters, "none" for no answer, up to and including
    // the first "none" (at most limit of them).
    static std::vector<std::string> answers(SuspectScheduler& s, size_t limit) {
        std::vector<std::string> out;
        while (out.size() < limit) {
            std::optional<std::vector<std::string>> next = s.getNextSuspects();
            if (!next) {
                out.push_back("none");
                break;
            }
            out.push_back(letters(*next));
            EXPECT_EQ(letters(s.getLastSuspects()), out.back());
        }
        return out;
    }

    testsupport::TempDir dir_{"suspect-scheduler"};
};

TEST_F(SuspectSchedulerTest, AnswersEverySetOnceSmallerSetsAndBiggerWritersFirst) {
    struct Case {
        const char* name;
        std::vector<Write> writes;
        Range range;
        std::vector<std::string> answers;
        std::string corrupt;
    };
    const Case cases[] = {
        {"a sole writer is corrupt and suspected alone", {{'A', 0, 99}}, Range(0, 99), {"A", "none"}, "A"},
        {"writers outside the range do not count",
         {{'A', 0, 99}, {'D', 500, 599}},
         Range(0, 99),
         {"A", "none"},
         "A"},
        {"two writers", {{'A', 0, 59}, {'B', 60, 99}}, Range(0, 99), {"A", "B", "A+B", "none"}, ""},
        {"the bigger writer first", {{'A', 0, 39}, {'B', 40, 99}}, Range(0, 99), {"B", "A", "A+B", "none"}, ""},
        // The previous answer's set order (URL text) decides between B+C and A+B.
        {"three writers",
         {{'A', 0, 49}, {'B', 50, 79}, {'C', 80, 99}},
         Range(0, 99),
         {"A", "B", "C", "A+C", "B+C", "A+B", "A+B+C", "none"},
         ""},
        {"equal counts are ordered by URL text",
         {{'B', 0, 49}, {'A', 50, 99}},
         Range(0, 99),
         {"A", "B", "A+B", "none"},
         ""},
        // C wrote more bytes in all, but fewer of the range.
        {"only bytes inside the range are counted",
         {{'C', 0, 9}, {'B', 10, 99}, {'C', 100, 999}},
         Range(0, 99),
         {"B", "C", "B+C", "none"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto raf = make();
        writeAll(*raf, c.writes);
        SuspectScheduler s(raf, c.range);
        EXPECT_EQ(answers(s, 20), c.answers);
        EXPECT_EQ(letters(s.getCorruptSources()), c.corrupt);
        // Exhausted stays exhausted.
        EXPECT_EQ(s.getNextSuspects(), std::nullopt);
        EXPECT_EQ(s.getRange(), c.range);
        EXPECT_EQ(s.getRepairRaf(), raf);
    }
}

TEST_F(SuspectSchedulerTest, EarlierWritersStayCandidatesAfterTheirBytesAreRewritten) {
    auto raf = make();
    writeAll(*raf, {{'A', 0, 59}, {'B', 60, 99}});
    SuspectScheduler s(raf, Range(0, 99));
    EXPECT_EQ(answers(s, 1), std::vector<std::string>{"A"});

    // A's bytes are fetched again, now from B and C.
    raf->unwrite(Range(0, 99));
    writeAll(*raf, {{'B', 0, 49}, {'C', 50, 99}});
    ASSERT_TRUE(raf->getRanges(url('A')).isEmpty());

    EXPECT_EQ(answers(s, 20), (std::vector<std::string>{"B", "C", "B+C", "A+C", "A+B", "A+B+C", "none"}));
    EXPECT_TRUE(s.getCorruptSources().empty());
}

TEST_F(SuspectSchedulerTest, ASoleWriterAfterARewriteJoinsEveryLaterAnswer) {
    auto raf = make();
    writeAll(*raf, {{'A', 0, 59}, {'B', 60, 99}});
    SuspectScheduler s(raf, Range(0, 99));
    EXPECT_EQ(answers(s, 1), std::vector<std::string>{"A"});

    raf->unwrite(Range(0, 99));
    writeAll(*raf, {{'B', 0, 99}});
    EXPECT_EQ(answers(s, 20), (std::vector<std::string>{"B", "A+B", "none"}));
    EXPECT_EQ(letters(s.getCorruptSources()), "B");
}

TEST_F(SuspectSchedulerTest, ARangeNobodyWroteFailsAndChangesNothing) {
    // Bytes that were in the data file from the start have no writer.
    auto raf = make(std::make_shared<RangeSet>(Range(0, 499)));
    writeAll(*raf, {{'A', 0, 999}});
    ASSERT_EQ(raf->getRanges(url('A')).toString(), "500-999");

    SuspectScheduler s(raf, Range(0, 99));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(messageOf([&] { s.getNextSuspects(); }), "No uris found for range 0-99");
        EXPECT_THROW(s.getNextSuspects(), platform::IllegalStateException);
    }
    EXPECT_TRUE(s.getLastSuspects().empty());
    EXPECT_TRUE(s.getCorruptSources().empty());

    SuspectScheduler partly(raf, Range(400, 599));
    EXPECT_EQ(answers(partly, 20), (std::vector<std::string>{"A", "none"}));
}

TEST_F(SuspectSchedulerTest, OneCallExaminesAtMostTheGivenNumberOfCombinations) {
    struct Case {
        int64_t maxCombinations;
        std::vector<std::string> answers;
    };
    // The fifth call examines the empty set and the four single ones before
    // it reaches a pair: D, the last suspect, leads, so that pair is A+D.
    const Case cases[] = {
        {1, {"none"}},
        {2, {"A", "none"}},
        {5, {"A", "B", "C", "D", "none"}},
        {6, {"A", "B", "C", "D", "A+D", "none"}},
        {SuspectScheduler::MAX_COMBINATIONS,
         {"A", "B", "C", "D", "A+B", "A+C", "A+D", "B+C", "B+D", "C+D", "A+B+C", "A+B+D", "A+C+D", "B+C+D",
          "A+B+C+D", "none"}},
    };
    auto raf = make();
    writeAll(*raf, {{'A', 0, 39}, {'B', 40, 69}, {'C', 70, 89}, {'D', 90, 99}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCombinations);
        SuspectScheduler s(raf, Range(0, 99), c.maxCombinations);
        std::vector<std::string> got = answers(s, 20);
        // Past the single sets the order depends on the previous answers;
        // which sets are answered does not.
        std::sort(got.begin() + std::min<ptrdiff_t>(4, static_cast<ptrdiff_t>(got.size())), got.end());
        std::vector<std::string> expected = c.answers;
        std::sort(expected.begin() + std::min<ptrdiff_t>(4, static_cast<ptrdiff_t>(expected.size())), expected.end());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(SuspectSchedulerTest, ManyWritersAreSearchedWithinTheBound) {
    // 2^24 combinations in all, far too many to examine under the chain lock.
    // A bound of the empty set, the 24 single and the 276 pairs lets every
    // single and pair be answered once and no larger set.
    auto raf = make();
    for (int i = 0; i < 24; ++i) write(*raf, {static_cast<char>('a' + i), 10 * i, 10 * i + (i == 0 ? 9 : 8)});
    SuspectScheduler s(raf, Range(0, 239), 1 + 24 + 276);
    std::vector<std::string> got;
    for (std::optional<std::vector<std::string>> next; (next = s.getNextSuspects());) got.push_back(letters(*next));
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got.front(), "a");  // the one writer of 10 bytes, the others wrote 9
    EXPECT_EQ(got[1], "b");       // equal counts: URL text
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].size(), i < 24 ? 1u : 3u) << got[i];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST_F(SuspectSchedulerTest, RefusesNoRepairFileAndNoSearch) {
    EXPECT_THROW(SuspectScheduler(nullptr, Range(0, 9)), platform::NullPointerException);
    EXPECT_THROW(SuspectScheduler(make(), Range(0, 9), 0), platform::IllegalArgumentException);
}

TEST_F(SuspectSchedulerTest, OrderRanksByBytesInTheRangeThenByUrlText) {
    auto raf = make();
    writeAll(*raf, {{'B', 0, 49}, {'A', 50, 99}, {'C', 100, 109}, {'C', 500, 999}});
    SuspectScheduler s(raf, Range(0, 109));
    SuspectOrder order(s);
    const std::string A = url('A'), B = url('B'), C = url('C'), X = url('X'), Y = url('Y');

    struct Case {
        std::string a;
        std::string b;
        int32_t expected;
    };
    const Case cases[] = {
        {A, B, -1}, {B, A, 1}, {A, A, 0}, {B, C, -1}, {C, B, 1}, {C, X, -1}, {X, C, 1}, {X, Y, -1}, {Y, X, 1}, {X, X, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(order.compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(order.count(C), 10);
    EXPECT_EQ(order.count(X), 0);

    // A strict weak order: irreflexive, asymmetric and transitive, so every
    // input order sorts to the same list.
    const std::vector<std::string> all = {Y, C, A, X, B};
    for (const auto& a : all)
        for (const auto& b : all) {
            EXPECT_EQ(order(a, b), order.compare(b, a) > 0);
            if (a != b) {
                EXPECT_NE(order(a, b), order(b, a));
            }
            for (const auto& c : all) {
                if (order(a, b) && order(b, c)) {
                    EXPECT_TRUE(order(a, c));
                }
            }
        }
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    do {
        std::vector<std::string> v = sorted;
        std::sort(v.begin(), v.end(), order);
        EXPECT_EQ(v, (std::vector<std::string>{A, B, C, X, Y}));
    } while (std::next_permutation(sorted.begin(), sorted.end()));
}

TEST_F(SuspectSchedulerTest, OrderKeepsItsCountsWhileTheFileChanges) {
    auto raf = make();
    writeAll(*raf, {{'A', 0, 59}, {'B', 60, 99}});
    SuspectScheduler s(raf, Range(0, 99));
    SuspectOrder order(s);
    const SuspectOrder copy = order;
    EXPECT_EQ(order.count(url('A')), 60);
    EXPECT_EQ(order.count(url('B')), 40);

    raf->unwrite(Range(0, 99));
    writeAll(*raf, {{'B', 0, 99}});
    // What one ranking counted stays, in copies too, so one sort sees one state.
    EXPECT_EQ(order.count(url('A')), 60);
    EXPECT_EQ(copy.count(url('A')), 60);
    EXPECT_LT(copy.compare(url('A'), url('B')), 0);
    EXPECT_EQ(SuspectOrder(s).count(url('A')), 0);
    EXPECT_EQ(SuspectOrder(s).count(url('B')), 100);
}

}  // namespace
