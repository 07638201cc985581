/*
 * Checks the two pair types as values. A fixed pair and a modifiable one are equal when both
 * halves match, whichever stands on the left, and equal pairs give equal hashes. A hash set needs
 * that agreement to drop a duplicate, as the last test shows.
 */
#include "util/Tuple.h"

#include "util/Range.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

using util::ModifiableTuple;
using util::Tuple;

TEST(TupleTest, EqualityAcrossBothKinds) {
    Tuple<std::string, int> fixed("a", 1);
    ModifiableTuple<std::string, int> modifiable("a", 2);
    EXPECT_FALSE(fixed == modifiable);
    modifiable.setRight(1);
    EXPECT_TRUE(fixed == modifiable);
    EXPECT_TRUE(modifiable == fixed);
    EXPECT_EQ(fixed.hashCode(), modifiable.hashCode());
    EXPECT_EQ(fixed.getCar(), "a");
    EXPECT_EQ(fixed.getCdr(), 1);
}

TEST(TupleTest, HashIsThirtySevenTimesLeftPlusRightWrapping) {
    // Members with their own hashCode use it: Range(0, 1) hashes to 23.
    Tuple<util::Range, util::Range> t(util::Range(0, 1), util::Range(0, 2));
    EXPECT_EQ(t.hashCode(), 37 * 23 + 46);
    Tuple<util::Range, util::Range> big(util::Range(0, INT64_MAX), util::Range(0, 0));
    // Unsigned arithmetic wraps where signed overflow would be undefined. The expected value has
    // no right-hand term, so Range(0, 0) must hash to 0.
    const uint32_t left = static_cast<uint32_t>(util::Range(0, INT64_MAX).hashCode());
    EXPECT_EQ(big.hashCode(), static_cast<int32_t>(37u * left));
}

TEST(TupleTest, UsableAsHashKey) {
    std::unordered_set<Tuple<std::string, int>> set;
    set.emplace("a", 1);
    set.emplace("a", 1);
    set.emplace("a", 2);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(Tuple<std::string, int>("a", 2)));
}
