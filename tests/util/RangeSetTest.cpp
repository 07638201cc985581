/*
 * Checks RangeSet, a sorted set of inclusive int64 ranges, through its public calls: tests build a
 * set from text with set(), change or query it, and compare the result with canonical text. Tables
 * of hand-picked cases cover edges, while two random walks compare the set with a slower method of
 * getting the same answer. Later tests cover what callers rely on beyond contents: copies and
 * shared storage, iterators that fail after an outside change, and the byte layout written by
 * writeTo and read by readFrom. Small helpers turn exceptions, iterators and stored forms into
 * plain values that EXPECT_EQ can compare.
 */
#include "util/RangeSet.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using util::Range;
using util::RangeSet;

namespace {

RangeSet set(std::string_view text) { return RangeSet::parse(text); }

// Runs the action and returns the message of the E it throws, so a test can check type and text in
// one line. Types derived from E are caught too; an exception of an unrelated type passes through
// and fails the test by itself.
template <typename E, typename F>
std::string failureOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.getMessage();
    }
    // ADD_FAILURE records the problem without leaving the function, so a value must still be
    // returned; the placeholder makes the caller's comparison fail as well.
    ADD_FAILURE() << "expected a failure";
    return "<no failure>";
}

// Decimal text of the extreme values. A bounded range that reaches an extreme prints these digits,
// while an unbounded end prints as a bracket, and the tests need to tell the two apart.
const std::string MIN = std::to_string(INT64_MIN);
const std::string MAX = std::to_string(INT64_MAX);

}  // namespace

// ---- add and remove ----

TEST(RangeSetTest, AddMergesOverlappingAndTouchingRanges) {
    struct Case {
        const char* before;
        int64_t min, max;
        const char* after;
    };
    // Both ends are inclusive, so neighbouring integers leave no gap and must merge. Adding 21-29
    // between 10-20 and 30-40 touches both and gives 10-40, while 22-28 leaves 21 and 29 uncovered
    // and stays a third range. In the last case 2-6 touches 0-1, swallows 3-4 and overlaps 6-7,
    // giving 0-7; 8 is still absent, so 9-10 stays apart.
    const Case cases[] = {
        {"", 3, 5, "3-5"},
        {"10-20,30-40", 5, 9, "5-20,30-40"},
        {"10-20,30-40", 21, 29, "10-40"},
        {"10-20,30-40", 22, 28, "10-20,22-28,30-40"},
        {"10-20,30-40", 12, 15, "10-20,30-40"},
        {"10-20,30-40", 42, 50, "10-20,30-40,42-50"},
        {"10-20,30-40", 41, 50, "10-20,30-50"},
        {"10-20,30-40", 0, 5, "0-5,10-20,30-40"},
        {"10-20,30-40", 0, 100, "0-100"},
        {"10-20,30-40", 15, 35, "10-40"},
        {"0-4", 5, 9, "0-9"},
        {"0-4", 6, 9, "0-4,6-9"},
        {"0-4,6-9", 5, 5, "0-9"},
        {"0-1,3-4,6-7,9-10", 2, 6, "0-7,9-10"},
    };
    for (const auto& c : cases) {
        RangeSet s = set(c.before);
        s.add(c.min, c.max);
        EXPECT_EQ(s.toString(), c.after) << c.before << " + " << c.min << "-" << c.max;
    }
}

TEST(RangeSetTest, RemoveCutsAndSplitsRanges) {
    struct Case {
        const char* before;
        int64_t min, max;
        const char* after;
    };
    // A removal can trim, drop, split or miss. Taking 5-25 from 0-10,20-30 trims both ranges to
    // 0-4 and 26-30; taking 3-6 lies inside one range and leaves two pieces; 12-18 falls in the
    // gap and changes nothing.
    const Case cases[] = {
        {"0-10,20-30", 5, 25, "0-4,26-30"},
        {"0-10,20-30", 0, 10, "20-30"},
        {"0-10,20-30", 10, 20, "0-9,21-30"},
        {"0-10,20-30", 3, 6, "0-2,7-10,20-30"},
        {"0-10,20-30", 12, 18, "0-10,20-30"},
        {"0-10,20-30", -5, 100, ""},
        {"0-10,20-30", 31, 40, "0-10,20-30"},
        {"0-10,20-30", 30, 30, "0-10,20-29"},
        {"", 0, 10, ""},
    };
    for (const auto& c : cases) {
        RangeSet s = set(c.before);
        s.remove(c.min, c.max);
        EXPECT_EQ(s.toString(), c.after) << c.before << " - " << c.min << "-" << c.max;
    }
}

TEST(RangeSetTest, SplittingGrowsFullStorage) {
    RangeSet s;
    // Fills the set to exactly its default capacity. The ranges are 0-5, 10-15 and so on, with
    // four free positions between neighbours, so none of them merge.
    for (int64_t i = 0; i < RangeSet::DEFAULT_CAPACITY; ++i) s.add(10 * i, 10 * i + 5);
    // A removal strictly inside a range adds one to the range count. With eight ranges held, the
    // split of 0-5 into 0-1 and 3-5 needs a ninth place, so remove has to grow storage just as add
    // does.
    s.remove(2);
    s.remove(12);
    EXPECT_EQ(s.getRangeCount(), RangeSet::DEFAULT_CAPACITY + 2);
    EXPECT_EQ(s.toString(), "0-1,3-5,10-11,13-15,20-25,30-35,40-45,50-55,60-65,70-75");
}

TEST(RangeSetTest, MinAboveMaxIsRefusedWithoutAnyChange) {
    RangeSet s = set("0-10");
    // Taken before the refused calls because hasNext throws once the set has counted a
    // modification. It therefore shows that the arguments are checked before anything is touched,
    // which the text comparison alone could not.
    auto it = s.iterator();
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { s.add(5, 4); }),
              "min cannot be greater than max");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { s.remove(5, 4); }),
              "min cannot be greater than max");
    EXPECT_EQ(s.toString(), "0-10");
    EXPECT_TRUE(it.hasNext()) << "a refused call must not invalidate iterators";
}

// A random walk against a plain array of flags catches merge and cut
// mistakes the hand-picked tables miss; the set grows well past its initial
// capacity on the way.
TEST(RangeSetTest, AgreesWithAModelUnderRandomAddsAndRemoves) {
    // The positions are few so that adds and removes keep hitting the same places, and the whole
    // model can be rescanned after each step.
    constexpr int N = 160;
    std::vector<bool> model(N, false);
    RangeSet s;
    // The fixed seed repeats the same walk on each run with the same standard library, so a
    // reported step number can be reproduced.
    std::mt19937 rng(12345);
    // Lengths of 0 to 6 give ranges of one to seven positions. The coin has three values and two
    // of them add, so the set tends to fill while removals keep splitting it.
    std::uniform_int_distribution<int> pos(0, N - 1), len(0, 6), coin(0, 2);
    for (int step = 0; step < 3000; ++step) {
        int a = pos(rng);
        // Clamped to the last index, since b is used below to index the model.
        int b = std::min(N - 1, a + len(rng));
        bool adding = coin(rng) != 0;
        if (adding)
            s.add(a, b);
        else
            s.remove(a, b);
        for (int i = a; i <= b; ++i) model[i] = adding;

        std::string expected;
        int64_t size = 0, count = 0;
        for (int i = 0; i < N; ++i) {
            // Goes on only at the first flag of a run. With flags 3, 4 and 5 set, i = 3 extends j
            // to 5 and yields 3-5 with size 3; i = 4 and i = 5 are then skipped because the flag
            // before them is set.
            if (!model[i] || (i > 0 && model[i - 1])) continue;
            int j = i;
            while (j + 1 < N && model[j + 1]) ++j;
            if (!expected.empty()) expected += ',';
            expected += Range(i, j).toString();
            size += j - i + 1;
            ++count;
        }
        // ASSERT rather than EXPECT, because after one divergence the later steps would only
        // repeat the same error.
        ASSERT_EQ(s.toString(), expected) << "step " << step;
        ASSERT_EQ(s.size(), size);
        ASSERT_EQ(s.getRangeCount(), count);
        int p = pos(rng), q = std::min(N - 1, p + len(rng));
        ASSERT_EQ(s.contains(p), model[p]);
        // A range is contained when each of its positions is present, and intersects when at least
        // one is; the two loops compute these from the flags without any range logic.
        bool all = true;
        for (int i = p; i <= q; ++i) all = all && model[i];
        ASSERT_EQ(s.contains(p, q), all) << p << "-" << q << " in " << expected;
        bool any = false;
        for (int i = p; i <= q; ++i) any = any || model[i];
        ASSERT_EQ(s.intersects(Range(p, q)), any) << p << "-" << q << " in " << expected;
    }
}

// Compares the set-wide remove, which takes all ranges in one call, with the single-range remove
// as the reference. Both start from copies of the same set, so any difference comes from the
// set-wide path.
TEST(RangeSetTest, RemovingASetAgreesWithRemovingItsRangesOneByOne) {
    // Small sets from large ones, large from small, apart, overlapping,
    // touching and unbounded at either end.
    std::mt19937 rng(4711);
    // Positions up to 400 with as many as 40 ranges of up to 31 positions make overlaps and merges
    // frequent; a count of 0 gives empty operands as well.
    std::uniform_int_distribution<int> pos(0, 400), len(0, 30), count(0, 40), coin(0, 9);
    auto randomSet = [&] {
        RangeSet set;
        const int n = count(rng);
        for (int k = 0; k < n; ++k) {
            const int a = pos(rng);
            // One value in ten makes a range unbounded above, one makes it unbounded below, and
            // the other eight make it bounded.
            const int kind = coin(rng);
            if (kind == 0) {
                set.add(Range(int64_t{a}, true));
            } else if (kind == 1) {
                set.add(Range(true, int64_t{a}));
            } else {
                set.add(a, a + len(rng));
            }
        }
        return set;
    };
    for (int step = 0; step < 2000; ++step) {
        const RangeSet from = randomSet();
        const RangeSet taken = randomSet();
        RangeSet whole = from;
        whole.remove(taken);
        RangeSet oneByOne = from;
        for (const Range& r : taken) oneByOne.remove(r);
        ASSERT_EQ(whole.toString(), oneByOne.toString()) << from.toString() << " minus " << taken.toString();
        // The flags are compared on their own because a bounded removal can take away the lowest
        // or highest positions and leave the flag set, so equal positions do not prove equal
        // flags.
        ASSERT_EQ(whole.isMinNegInf(), oneByOne.isMinNegInf()) << from.toString() << " minus " << taken.toString();
        ASSERT_EQ(whole.isMaxPosInf(), oneByOne.isMaxPosInf()) << from.toString() << " minus " << taken.toString();
    }
}

TEST(RangeSetTest, FlagsFollowUnboundedRangesOnly) {
    RangeSet s;
    // The extreme values given as plain numbers are ordinary bounded ends. They cover the same
    // positions as an unbounded range but must not raise the flags.
    s.add(INT64_MIN, 5);
    s.add(100, INT64_MAX);
    EXPECT_FALSE(s.isMinNegInf());
    EXPECT_FALSE(s.isMaxPosInf());
    EXPECT_EQ(s.toString(), MIN + "-5,100-" + MAX);
    EXPECT_EQ(s.size(), INT64_MAX) << "2^63 + 6 + ... positions saturate";

    // The unbounded range merges into the one already starting at INT64_MIN, so no range is added;
    // what changes is the flag, and with it the text from digits to a bracket.
    s.add(Range(true, 0));
    EXPECT_TRUE(s.isMinNegInf());
    EXPECT_EQ(s.toString(), "(-5,100-" + MAX);
    s.add(set("200-)"));
    EXPECT_TRUE(s.isMaxPosInf());
    EXPECT_EQ(s.toString(), "(-5,100-)");

    // Leaves 1-5 at the low end with the flag still raised. The next removal is unbounded below,
    // so it takes 1 and 2 and also clears the flag.
    s.remove(Range(INT64_MIN, 0));
    EXPECT_TRUE(s.isMinNegInf()) << "a bounded range leaves the flag alone";
    s.remove(set("(-2"));
    EXPECT_FALSE(s.isMinNegInf());
    s.remove(Range(150, true));
    EXPECT_FALSE(s.isMaxPosInf());
    EXPECT_EQ(s.toString(), "3-5,100-149");

    // Typed null pointers select the pointer overloads, where an absent set or range adds nothing.
    const RangeSet* absentSet = nullptr;
    const Range* absentRange = nullptr;
    s.add(absentSet);
    s.add(absentRange);
    s.add(0);  // a literal 0 is a position, not an absent pointer
    EXPECT_EQ(s.toString(), "0,3-5,100-149");
}

TEST(RangeSetTest, ExtremePositionsNeverWrap) {
    RangeSet s;
    // Starts one above the lowest value, so that the next add must recognise a neighbour at
    // INT64_MIN. Working out min - 1 there would overflow, and so would max + 1 at the other end.
    s.add(INT64_MIN + 1, 3);
    s.add(INT64_MIN);
    EXPECT_EQ(s.toString(), MIN + "-3");
    s.add(INT64_MAX - 1);
    s.add(INT64_MAX);
    EXPECT_EQ(s.toString(), MIN + "-3," + std::to_string(INT64_MAX - 1) + "-" + MAX);
    EXPECT_TRUE(s.contains(INT64_MIN));
    EXPECT_TRUE(s.contains(INT64_MAX));
    EXPECT_FALSE(s.contains(4));

    s.remove(INT64_MIN);
    s.remove(INT64_MAX);
    EXPECT_EQ(s.toString(), std::to_string(INT64_MIN + 1) + "-3," + std::to_string(INT64_MAX - 1));
    // The first call leaves 1-3 and INT64_MAX - 1, and the second takes both. Each call names an
    // extreme as its own end, so the cut must not compute a position beyond it.
    s.remove(INT64_MIN, 0);
    s.remove(0, INT64_MAX);
    EXPECT_TRUE(s.isEmpty());

    // This one range holds 2^64 positions, and max - min + 1 in 64 bits would wrap to 0, so size
    // has to saturate.
    s.add(INT64_MIN, INT64_MAX);
    EXPECT_EQ(s.size(), INT64_MAX);
    // The lower piece, up to -2, has exactly INT64_MAX positions and fits, but adding the upper
    // piece overflows the sum. The ratio below must stay positive, which a wrapped size could
    // spoil.
    s.remove(-1, 1);
    EXPECT_EQ(s.toString(), MIN + "--2,2-" + MAX);
    EXPECT_EQ(s.size(), INT64_MAX);
    EXPECT_GT(s.getFragRatio(), 0.0);
}

// ---- queries ----

TEST(RangeSetTest, ContainsRangesAndSets) {
    RangeSet s = set("(-9,20-29,40-)");
    EXPECT_TRUE(s.contains(Range(true, 5)));
    EXPECT_TRUE(s.contains(Range(22, 29)));
    EXPECT_FALSE(s.contains(Range(22, 30)));
    EXPECT_TRUE(s.contains(Range(50, true)));
    // An unbounded range needs the matching flag as well as the positions. The next line shows
    // this with a set that holds each position from INT64_MIN to 9 and still does not contain the
    // range.
    EXPECT_FALSE(set("0-9").contains(Range(true, 5)));
    EXPECT_FALSE(set(MIN + "-9").contains(Range(true, 5))) << "the flag is missing";
    EXPECT_FALSE(RangeSet().contains(Range(1, 1)));

    EXPECT_TRUE(s.contains(set("(-3,25,41-)")));
    // The range 25-35 starts inside 20-29 but runs past its end into the gap, so one range that
    // does not fit makes the whole answer false.
    EXPECT_FALSE(s.contains(set("(-3,25-35")));
    EXPECT_FALSE(set("0-100").contains(set("(-3")));
    EXPECT_TRUE(s.contains(RangeSet()));
    EXPECT_TRUE(RangeSet().contains(RangeSet()));
    EXPECT_FALSE(RangeSet().contains(set("1")));
    // An absent set is not treated as an empty one: the empty set is contained in any set, while a
    // null pointer gives false.
    const RangeSet* absent = nullptr;
    EXPECT_FALSE(s.contains(absent));
    EXPECT_TRUE(s.contains(&s));
}

TEST(RangeSetTest, IntersectsRanges) {
    struct Case {
        std::string set;
        Range range;
        bool expected;
    };
    // Cases sit one position either side of an edge: against 10-19, the range 0-9 misses and 0-10
    // shares position 10, while 20-29 fills the gap exactly and still misses. The unbounded ranges
    // repeat the same edges with an open end.
    const Case cases[] = {
        {"", Range(0, 9), false},
        {"10-19,30-39", Range(0, 9), false},
        {"10-19,30-39", Range(0, 10), true},
        {"10-19,30-39", Range(19, 29), true},
        {"10-19,30-39", Range(20, 29), false},
        {"10-19,30-39", Range(25, 30), true},
        {"10-19,30-39", Range(40, 50), false},
        {"10-19,30-39", Range(15, 15), true},
        {"10-19,30-39", Range(true, 9), false},
        {"10-19,30-39", Range(true, 10), true},
        {"10-19,30-39", Range(40, true), false},
        {"10-19,30-39", Range(39, true), true},
        {"10-19,30-39", Range(true, true), true},
        {"(-9,20-29,40-)", Range(true, true), true},
        {"(-9,20-29,40-)", Range(10, 19), false},
        {"(-9,20-29,40-)", Range(INT64_MIN, INT64_MIN), true},
        {"(-9,20-29,40-)", Range(INT64_MAX, INT64_MAX), true},
        {"(-9,20-29,40-)", Range(30, 39), false},
        {"(-)", Range(5, 5), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, set(c.set).intersects(c.range)) << c.set << " and " << c.range.toString();
        // The same answer as the long way round.
        EXPECT_EQ(!set(c.set).intersect(RangeSet(c.range)).isEmpty(), set(c.set).intersects(c.range))
            << c.set << " and " << c.range.toString();
    }
}

TEST(RangeSetTest, EndsAndFirstAndLastRanges) {
    // Unbounded ends report the extreme values through getMin and getMax, so a caller who must
    // tell them from bounded ends needs the flags or the ranges from getFirst and getLast.
    RangeSet s = set("(-9,20-)");
    EXPECT_EQ(s.getMin(), INT64_MIN);
    EXPECT_EQ(s.getMax(), INT64_MAX);
    EXPECT_EQ(s.getFirst().toString(), "(-9");
    EXPECT_EQ(s.getLast().toString(), "20-)");
    // With a single range, first and last are the same one and must carry both open ends.
    EXPECT_EQ(set("(-)").getFirst(), Range(true, true));
    EXPECT_EQ(set("(-)").getLast(), Range(true, true));
    EXPECT_EQ(set("3-4,7").getLast(), Range(7, 7));

    RangeSet empty;
    EXPECT_THROW(empty.getMin(), platform::NoSuchElementException);
    EXPECT_THROW(empty.getMax(), platform::NoSuchElementException);
    EXPECT_THROW(empty.getFirst(), platform::NoSuchElementException);
    EXPECT_THROW(empty.getLast(), platform::NoSuchElementException);
}

TEST(RangeSetTest, SizeAndFragmentation) {
    struct Case {
        const char* text;
        int64_t size;
        double ratio;
    };
    // The ratio is ranges divided by positions: 0-9,20-29 has 2 ranges over 20 positions, giving
    // 0.1. Unbounded sets report size -1, and both they and the empty set give ratio 0.0, so
    // neither a negative nor a zero size is used as a divisor.
    const Case cases[] = {
        {"", 0, 0.0}, {"0-)", -1, 0.0}, {"(-5", -1, 0.0}, {"0-9,20-29", 20, 0.1}, {"7", 1, 1.0},
    };
    for (const auto& c : cases) {
        RangeSet s = set(c.text);
        EXPECT_EQ(s.size(), c.size) << c.text;
        EXPECT_DOUBLE_EQ(s.getFragRatio(), c.ratio) << c.text;
    }
}

// ---- set operations ----

TEST(RangeSetTest, Complement) {
    struct Case {
        std::string before;
        std::string after;
    };
    // Each gap becomes a range and each range a gap, moving the ends by one: 0-9 gives everything
    // up to -1 and everything from 10. In the text the first dash is the separator and the second
    // is the minus sign of -1.
    const Case cases[] = {
        {"", "(-)"},
        {"0-9", "(--1,10-)"},
        {"(-99,200-)", "100-199"},
        {"(-)", ""},
        {"0-9,20-29", "(--1,10-19,30-)"},
        // Nothing lies beyond the extreme values, so no range (and no flag) there.
        {MIN + "-5", "6-)"},
        {"0-" + MAX, "(--1"},
        {MIN + "-" + MAX, ""},
        {MIN + "-0,5-" + MAX, "1-4"},
    };
    for (const auto& c : cases) {
        RangeSet result = set(c.before).complement();
        EXPECT_EQ(result.toString(), c.after) << c.before;
        // The result's flags must agree with its text, so they are derived here from the brackets
        // in the expected string.
        EXPECT_EQ(result.isMinNegInf(), c.after.starts_with("(")) << c.before;
        EXPECT_EQ(result.isMaxPosInf(), c.after.ends_with(")")) << c.before;
    }
    EXPECT_EQ(set("0-9").complement().complement(), set("0-9"));
}

TEST(RangeSetTest, IntersectAndUnion) {
    // One range of the argument can meet several of the receiver's: 5-25 cuts 0-10 to 5-10 and
    // 20-30 to 20-25.
    EXPECT_EQ(set("0-10,20-30").intersect(set("5-25")).toString(), "5-10,20-25");
    EXPECT_EQ(set("(-10").intersect(set("(-5")).toString(), "(-5");
    EXPECT_EQ(set("0-)").intersect(set("(-)")).toString(), "0-)");
    EXPECT_EQ(set("0-9").intersect(RangeSet()).toString(), "");

    RangeSet a = set("0-4,10-14");
    // Here 5-9 touches both neighbours and closes the gap, giving 0-14. Unlike add, union_ returns
    // a new set, and a null operand yields an equal copy.
    EXPECT_EQ(a.union_(set("5-9,20-)")).toString(), "0-14,20-)");
    EXPECT_EQ(a.union_(nullptr), a);
    EXPECT_EQ(a.toString(), "0-4,10-14") << "the operands stay as they were";
}

TEST(RangeSetTest, SelfAndAliasedOperandsAreReadBeforeChanging) {
    RangeSet s = set("0-4,10-14,20-24");
    s.add(s);
    EXPECT_EQ(s.toString(), "0-4,10-14,20-24");
    // The operand's ranges vanish while they are being removed. Without reading them first, the
    // loop would walk over storage it is shifting and could leave ranges behind.
    s.remove(s);
    EXPECT_TRUE(s.isEmpty());

    RangeSet a = set("0-4,10-14,20-24");
    // Here the operand is a different object over the same storage, so comparing addresses of the
    // two sets would not reveal the overlap.
    RangeSet b;
    b.alias(a);
    a.remove(b);
    EXPECT_TRUE(a.isEmpty());
}

// ---- copies and aliases ----

TEST(RangeSetTest, CloneAndCopiesAreIndependent) {
    RangeSet original = set("(-4,10-14");
    RangeSet copy = original.clone();
    RangeSet assigned;
    // Assigned in a separate statement so that copy assignment is exercised; a declaration with an
    // initializer would use the copy constructor.
    assigned = original;
    // Fills the gap between the two ranges and merges them into one. If storage were shared, the
    // edit would show in the copies.
    original.add(5, 9);
    EXPECT_EQ(copy.toString(), "(-4,10-14");
    EXPECT_EQ(assigned, copy);
    EXPECT_EQ(original.toString(), "(-14");

    RangeSet moved = std::move(original);
    EXPECT_EQ(moved.toString(), "(-14");
    original.add(1);  // a moved-from set is empty and usable
    EXPECT_EQ(original.toString(), "1");
}

TEST(RangeSetTest, AliasSharesStorageUntilOneOutgrowsIt) {
    RangeSet a = set("0-9");
    RangeSet b;
    b.alias(a);
    EXPECT_EQ(b, a);
    // One range is trimmed without needing more room, so the edit happens in the shared storage
    // and b sees it.
    a.remove(0, 4);  // changed in place
    EXPECT_EQ(b.toString(), "5-9");

    // Eight more single positions bring a to nine ranges, one over the default capacity, so it
    // must move to larger storage. The cut of 5-6 afterwards reaches a alone, and b still reads
    // 5-9.
    for (int64_t i = 1; i <= RangeSet::DEFAULT_CAPACITY; ++i) a.add(100 * i);  // a moves on
    a.remove(5, 6);
    EXPECT_EQ(b.toString(), "5-9");
    EXPECT_EQ(a.getRangeCount(), RangeSet::DEFAULT_CAPACITY + 1);
}

TEST(RangeSetTest, ClearKeepsNothingAndInvalidatesIterators) {
    for (bool trim : {false, true}) {
        // Starts with both flags raised; otherwise a clear that forgot them would go unnoticed.
        RangeSet s = set("(-5,10-)");
        auto it = s.iterator();
        if (trim)
            s.clearAndTrim();
        else
            s.clear();
        EXPECT_TRUE(s.isEmpty());
        EXPECT_FALSE(s.isMinNegInf());
        EXPECT_FALSE(s.isMaxPosInf());
        EXPECT_THROW(it.hasNext(), platform::ConcurrentModificationException);
        // Ten separate positions exceed the default capacity, so the set must be able to grow
        // again after either kind of clear, including the one that trims.
        for (int64_t i = 0; i < 10; ++i) s.add(3 * i);
        EXPECT_EQ(s.getRangeCount(), 10);
    }
}

// ---- equality, hashing, text ----

TEST(RangeSetTest, EqualityIgnoresCapacityAndHashIgnoresFlags) {
    // Grows to 40 ranges and then shrinks to one. Comparison must look at the ranges in use and
    // ignore both the larger storage and whatever remains in it.
    RangeSet grown;
    for (int64_t i = 0; i < 40; ++i) grown.add(3 * i);
    grown.remove(3, INT64_MAX);
    EXPECT_EQ(grown, set("0"));

    // Both sets hold the same positions and differ in the flag alone. Unequal sets may share a
    // hash, so leaving the flags out of hashCode keeps its contract with equality.
    RangeSet flagged = set("(-5");
    RangeSet plain;
    plain.add(INT64_MIN, 5);
    EXPECT_NE(flagged, plain);
    EXPECT_EQ(flagged.hashCode(), plain.hashCode());

    EXPECT_EQ(RangeSet().hashCode(), 0);
    EXPECT_EQ(set("1-2").hashCode(), 91 * 1 + 2);
    EXPECT_EQ(set("-1-5").hashCode(), -91 + 5) << "low 32 bits of -1, times 91, wrapping";

    // Uses the std::hash support and equality together. The two texts list the ranges in different
    // orders, and parsing puts both into the same sorted form.
    std::unordered_set<RangeSet> seen;
    seen.insert(set("0-9,20-29"));
    EXPECT_EQ(seen.count(set("20-29,0-9")), 1u);
}

TEST(RangeSetTest, ParseAndTextForm) {
    struct Case {
        std::string text;
        std::string canonical;
    };
    // Empty pieces between commas are skipped, and pieces may come unsorted or overlapping because
    // they are merged. In -5--3 the leading dash is a sign, the next one separates the ends and
    // the third is again a sign.
    const Case cases[] = {
        {"", ""},
        {",,,", ""},
        {"0-4,,5-9,", "0-9"},
        {"5-9,0-6", "0-9"},
        {"(-99,200-299,1000-)", "(-99,200-299,1000-)"},
        {"(-)", "(-)"},
        {"(-9,20-)", "(-9,20-)"},
        {"-5--3,7", "-5--3,7"},
    };
    for (const auto& c : cases) EXPECT_EQ(set(c.text).toString(), c.canonical) << c.text;

    // A null text pointer parses to an empty set rather than failing.
    const std::string* absent = nullptr;
    EXPECT_TRUE(RangeSet::parse(absent).isEmpty());
    const std::string present = "1-2";
    EXPECT_EQ(RangeSet::parse(&present).toString(), "1-2");

    // Written out by hand because failureOf returns the message alone, and the error offset is
    // checked too. The message quotes the failing piece, not the whole text, and the offset is -1
    // although the piece starts at index 4.
    try {
        (void)set("0-4,x");
        ADD_FAILURE() << "parsed";
    } catch (const platform::ParseException& e) {
        EXPECT_EQ(e.getMessage(), "For input string: \"x\"");
        EXPECT_EQ(e.getErrorOffset(), -1);
    }
}

// ---- iterators ----

namespace {

// Collects the text of what is left in an iterator. The forwarding reference accepts a temporary
// as well as a named iterator, and a named one is left at its end, which later checks use.
template <typename It>
std::vector<std::string> drain(It&& it) {
    std::vector<std::string> out;
    while (it.hasNext()) out.push_back(it.next().toString());
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(RangeSetTest, RangeIteratorsWalkBothWays) {
    RangeSet s = set("(-9,20-29,40-)");
    EXPECT_EQ(drain(s.iterator()), (Texts{"(-9", "20-29", "40-)"}));
    EXPECT_EQ(drain(s.reverseRangeIterator()), (Texts{"40-)", "20-29", "(-9"}));

    Texts viaFor;
    for (const Range& r : s) viaFor.push_back(r.toString());
    EXPECT_EQ(viaFor, (Texts{"(-9", "20-29", "40-)"}));

    RangeSet empty;
    auto it = empty.iterator();
    EXPECT_FALSE(it.hasNext());
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { it.next(); }), "Iterator");
    // A named iterator is drained first so that the following next is the call past the end.
    auto rev = s.reverseRangeIterator();
    drain(rev);
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { rev.next(); }), "Iterator");
}

TEST(RangeSetTest, RangeIteratorRemoveKeepsTheIteratorValid) {
    struct Case {
        bool reverse;
        Texts seen;
        const char* left;
    };
    // Remove every range whose min is even; each range is seen exactly once.
    const Case cases[] = {
        {false, {"(-1", "4-5", "7", "10-11", "13-)"}, "7,13-)"},
        {true, {"13-)", "10-11", "7", "4-5", "(-1"}, "7,13-)"},
    };
    for (const auto& c : cases) {
        RangeSet s = set("(-1,4-5,7,10-11,13-)");
        // Held through the base type so that one loop body runs in both directions, with next and
        // remove called through RangeIterator.
        std::unique_ptr<RangeSet::RangeIterator> it;
        if (c.reverse)
            it = std::make_unique<RangeSet::ReverseRangeIterator>(s);
        else
            it = std::make_unique<RangeSet::ForwardRangeIterator>(s);
        Texts seen;
        // Removing a range moves those stored after it down by one place. The forward iterator
        // must step back to match, or it would skip 4-5 after removing the first range; the
        // reverse one has its remaining ranges below the gap.
        while (it->hasNext()) {
            Range r = it->next();
            seen.push_back(r.toString());
            if (r.isMinNegInf() || r.getMin() % 2 == 0) it->remove();
        }
        EXPECT_EQ(seen, c.seen) << c.reverse;
        EXPECT_EQ(s.toString(), c.left) << c.reverse;
        EXPECT_FALSE(s.isMinNegInf()) << "removing the unbounded range clears its flag";
    }
}

// remove acts on the range last returned by next and uses it up, so it is refused before the first
// next and again after one remove. A refused call leaves the iterator usable, as the final drain
// shows.
TEST(RangeSetTest, RangeIteratorRemoveNeedsAReturnedRange) {
    RangeSet s = set("1,3,5");
    auto it = s.iterator();
    EXPECT_THROW(it.remove(), platform::IllegalStateException);
    it.next();
    it.remove();
    EXPECT_THROW(it.remove(), platform::IllegalStateException) << "a second remove would step back twice";
    EXPECT_EQ(drain(it), (Texts{"3", "5"}));
}

TEST(RangeSetTest, IteratorsFailFastWhenTheSetChangesBehindThem) {
    // Iterators of each kind are taken before the change, so that all of them hold an outdated
    // modification count.
    RangeSet s = set("0-4,10-14");
    auto forward = s.iterator();
    auto reverse = s.reverseRangeIterator();
    auto positions = s.forwardRangeSetIterator();
    auto down = s.reverseRangeSetIterator();
    auto each = s.begin();
    // Moves one range forward so that the later reset is seen to return to the start as well as to
    // accept the set's present state.
    forward.next();
    s.add(20);  // modCount moves even though nothing needed checking
    EXPECT_THROW(forward.hasNext(), platform::ConcurrentModificationException);
    EXPECT_THROW(forward.next(), platform::ConcurrentModificationException);
    EXPECT_THROW(reverse.hasNext(), platform::ConcurrentModificationException);
    EXPECT_THROW(positions.next(), platform::ConcurrentModificationException);
    EXPECT_THROW(down.hasNext(), platform::ConcurrentModificationException);
    EXPECT_THROW(*each, platform::ConcurrentModificationException);

    forward.reset();
    EXPECT_TRUE(forward.hasNext());
    s.add(2);  // counts even though the set does not change
    EXPECT_THROW(forward.hasNext(), platform::ConcurrentModificationException);
    forward.reset();
    EXPECT_EQ(drain(forward), (Texts{"0-4", "10-14", "20"}));
}

TEST(RangeSetTest, PositionIteratorsWalkEveryPosition) {
    RangeSet s = set("0-2,5-6,9");
    std::vector<int64_t> up, down;
    for (auto it = s.forwardRangeSetIterator(); it.hasNext();) up.push_back(it.next());
    for (auto it = s.reverseRangeSetIterator(); it.hasNext();) down.push_back(it.next());
    EXPECT_EQ(up, (std::vector<int64_t>{0, 1, 2, 5, 6, 9}));
    EXPECT_EQ(down, (std::vector<int64_t>{9, 6, 5, 2, 1, 0}));

    auto forward = s.forwardRangeSetIterator();
    auto reverse = s.reverseRangeSetIterator();
    // Six calls match the 3 + 2 + 1 positions. next is called without hasNext here, so it has to
    // cross from one range to the next by itself.
    for (int i = 0; i < 6; ++i) {
        forward.next();
        reverse.next();
    }
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { forward.next(); }), "Iterator");
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { reverse.next(); }), "Iterator");

    RangeSet empty;
    auto none = empty.forwardRangeSetIterator();
    auto noneDown = empty.reverseRangeSetIterator();
    EXPECT_FALSE(none.hasNext());
    EXPECT_FALSE(noneDown.hasNext());
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { none.next(); }), "");
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { noneDown.next(); }), "");
}

// Once the last position is INT64_MAX or INT64_MIN there is no value beyond it. An iterator that
// stepped first and compared afterwards would wrap round and never finish.
TEST(RangeSetTest, PositionIteratorsStopAtTheExtremes) {
    RangeSet top;
    top.add(INT64_MAX - 1, INT64_MAX);
    std::vector<int64_t> seen;
    for (auto it = top.forwardRangeSetIterator(); it.hasNext();) seen.push_back(it.next());
    EXPECT_EQ(seen, (std::vector<int64_t>{INT64_MAX - 1, INT64_MAX}));

    RangeSet bottom;
    bottom.add(INT64_MIN, INT64_MIN + 1);
    seen.clear();
    for (auto it = bottom.reverseRangeSetIterator(); it.hasNext();) seen.push_back(it.next());
    EXPECT_EQ(seen, (std::vector<int64_t>{INT64_MIN + 1, INT64_MIN}));
}

// The refusal comes when the iterator is created, before any call to next. An open end on either
// side is enough, so both single sides and the fully unbounded set are tried.
TEST(RangeSetTest, PositionIteratorsRefuseUnboundedSets) {
    for (const char* text : {"0-)", "(-5", "(-)"}) {
        RangeSet s = set(text);
        EXPECT_EQ(failureOf<platform::UnsupportedOperationException>([&] { s.forwardRangeSetIterator(); }),
                  "RangeSet iterators are not supported on infinite range sets");
        EXPECT_EQ(failureOf<platform::UnsupportedOperationException>([&] { s.reverseRangeSetIterator(); }),
                  "RangeSet iterators are not supported on infinite range sets");
    }
}

// ---- stored form ----

namespace {

std::vector<uint8_t> stored(const RangeSet& s) {
    platform::ByteArrayOutputStream out;
    s.writeTo(out);
    return out.bytes();
}

// Reads into a set that already holds 1-2, so a readFrom that merged with old contents instead of
// replacing them would fail the round trips.
RangeSet restored(std::vector<uint8_t> bytes) {
    platform::ByteArrayInputStream in(std::move(bytes));
    RangeSet s = set("1-2");
    s.readFrom(in);
    return s;
}

}  // namespace

TEST(RangeSetTest, StoredFormIsByteExact) {
    // Two flag bytes and a big-endian 32-bit count form a six-byte header, followed by 16 bytes
    // per range: min, then max. Unbounded ends are stored as the extreme values and regain their
    // meaning from the flags. The value 300 is 0x012c, as 1 * 256 + 44.
    const std::vector<uint8_t> expected = {
        1, 1,                    // posInf, negInf
        0, 0, 0, 2,              // range count
        0x80, 0, 0, 0, 0, 0, 0, 0,  // INT64_MIN
        0, 0, 0, 0, 0, 0, 0, 99,
        0, 0, 0, 0, 0, 0, 0x01, 0x2c,  // 300
        0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // INT64_MAX
    };
    EXPECT_EQ(stored(set("(-99,300-)")), expected);
    EXPECT_EQ(stored(RangeSet()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    // Both flags are 1 in the first sample, which would hide a swap; a set open at the top alone
    // fixes their order.
    std::vector<uint8_t> justPosInf = stored(set("5-)"));
    EXPECT_EQ(justPosInf[0], 1);
    EXPECT_EQ(justPosInf[1], 0);
}

TEST(RangeSetTest, StoredFormRoundTrips) {
    RangeSet many;
    // Leaves 3i + 2 free between neighbours so that the 5000 ranges stay separate, which makes a
    // form of 6 + 5000 * 16 = 80006 bytes.
    for (int64_t i = 0; i < 5000; ++i) many.add(3 * i, 3 * i + 1);
    RangeSet flagged = set("(-1,3");
    // One set is unbounded below and the next reaches both extremes with bounded ends; each must
    // come back with its own flags, since equality compares them.
    RangeSet unflaggedExtremes;
    unflaggedExtremes.add(INT64_MIN, -7);
    unflaggedExtremes.add(INT64_MAX);
    for (const RangeSet* s : {&many, &flagged, &unflaggedExtremes}) {
        RangeSet back = restored(stored(*s));
        EXPECT_EQ(back, *s);
        EXPECT_EQ(back.toString(), s->toString());
    }
    EXPECT_TRUE(restored(stored(RangeSet())).isEmpty());

    RangeSet back = restored(stored(set("0-9")));
    back.add(20);  // storage read back can still grow
    EXPECT_EQ(back.toString(), "0-9,20");
}

TEST(RangeSetTest, ShortOrCorruptStoredFormsFailAndLeaveTheSetAlone) {
    const std::vector<uint8_t> good = stored(set("0-9,20-29"));
    // The full form has 6 + 2 * 16 = 38 bytes. The cuts give nothing at all, one flag, part of the
    // count, the header alone, seven of the eight bytes of the first min, and everything but the
    // last byte.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{13}, good.size() - 1}) {
        std::vector<uint8_t> shortForm(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        platform::ByteArrayInputStream in(shortForm);
        RangeSet s = set("1-2");
        EXPECT_THROW(s.readFrom(in), platform::EOFException) << cut;
        // The old contents survive a failed read, so readFrom must not alter the set until the
        // input has been read and checked.
        EXPECT_EQ(s.toString(), "1-2");
    }

    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Builds a header with both flags clear and the four given bytes as the range count.
    auto header = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::vector<uint8_t>{0, 0, a, b, c, d}; };
    std::vector<uint8_t> unordered = header(0, 0, 0, 1);
    for (int i = 0; i < 7; ++i) unordered.push_back(0);
    unordered.push_back(9);  // min 9
    for (int i = 0; i < 8; ++i) unordered.push_back(0);  // max 0
    std::vector<uint8_t> touching = good;
    // Index 21 skips the six header bytes, the eight of the first min and seven of the first max,
    // landing on the low byte that held 9. Touching ranges would have been merged in a valid set,
    // so they are refused like overlapping ones.
    touching[6 + 8 + 7] = 19;  // first range 0-19 now touches 20-29
    // The count is signed: 0xfffffffe reads as -2, while 0x7fffffff is the largest positive value
    // and is refused for its size. The ordering errors name the index of the first range at fault.
    const Case cases[] = {
        {header(0xff, 0xff, 0xff, 0xfe), "Corrupt RangeSet: negative range count -2"},
        {header(0x7f, 0xff, 0xff, 0xff), "Corrupt RangeSet: range count 2147483647 is too large"},
        {unordered, "Corrupt RangeSet: range 0 is out of order"},
        {touching, "Corrupt RangeSet: range 0 is out of order"},
    };
    for (const auto& c : cases) {
        platform::ByteArrayInputStream in(c.bytes);
        RangeSet s = set("1-2");
        EXPECT_EQ(failureOf<platform::IOException>([&] { s.readFrom(in); }), c.message);
        EXPECT_EQ(s.toString(), "1-2");
    }

    // A count far beyond what the stream holds runs out of bytes instead of
    // allocating for it up front.
    platform::ByteArrayInputStream lying(header(0x10, 0, 0, 0));
    // The header claims 0x10000000, or 268435456, ranges, which at 16 bytes each would be 4 GiB,
    // and no range bytes follow.
    RangeSet s;
    EXPECT_THROW(s.readFrom(lying), platform::EOFException);
}

// Empty sets of every origin (some hold no storage at all) answer alike,
// copy alike, and take ranges alike, past the first storage's room.
TEST(RangeSetTest, EmptySetsOfEveryOriginBehaveAlike) {
    // Makes an empty set in a different way for each number: fresh, copied, cleared then cloned,
    // trimmed, moved from, assigned from an empty set, and parsed.
    const auto made = [](int origin) {
        switch (origin) {
            case 0: return RangeSet();
            case 1: { RangeSet empty; return RangeSet(empty); }
            case 2: { RangeSet full = set("1-5,8-9"); full.clear(); return full.clone(); }
            case 3: { RangeSet full = set("1-5"); full.clearAndTrim(); return full; }
            case 4: { RangeSet full = set("1-5"); RangeSet taken = std::move(full); return full; }
            case 5: { RangeSet full = set("1-5"); RangeSet empty; full = empty; return full; }
            default: return set("");
        }
    };
    const RangeSet reference;
    for (int origin = 0; origin <= 6; ++origin) {
        // Adds the origin number to any failure reported inside the loop body, which otherwise
        // would not say which kind of set was at fault.
        SCOPED_TRACE(origin);
        RangeSet s = made(origin);
        EXPECT_TRUE(s.isEmpty());
        EXPECT_EQ(s, reference);
        EXPECT_EQ(s.hashCode(), reference.hashCode());
        EXPECT_EQ(s.toString(), "");
        EXPECT_EQ(s.size(), 0);
        EXPECT_FALSE(s.contains(0));
        EXPECT_FALSE(s.iterator().hasNext());
        EXPECT_EQ(stored(s), stored(reference));
        EXPECT_THROW((void)s.getMin(), platform::NoSuchElementException);
        // Copied while still empty, so that the growth of s further down can be shown not to reach
        // it.
        RangeSet copy = s;
        s.remove(0, 10);
        s.add(set(""));
        EXPECT_TRUE(s.isEmpty());
        // Adds nine ranges, one more than the default capacity of eight. Adding 3-12 then bridges
        // 0-5 and 10-15 into 0-15, which brings the count back to eight, with 85 as the highest
        // position.
        for (int64_t i = 0; i <= RangeSet::DEFAULT_CAPACITY; ++i) s.add(10 * i, 10 * i + 5);
        s.add(3, 12);
        EXPECT_EQ(s.getRangeCount(), RangeSet::DEFAULT_CAPACITY);
        EXPECT_EQ(s.getMin(), 0);
        EXPECT_EQ(s.getMax(), 10 * RangeSet::DEFAULT_CAPACITY + 5);
        EXPECT_TRUE(copy.isEmpty());
        copy.add(s);
        EXPECT_EQ(copy, s);
    }
}
