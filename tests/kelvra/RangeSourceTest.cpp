// Ranking of range sources: the pairwise comparison, the best-first sort
// that stays a strict weak order where the comparison is not one, the
// ranking position, and the state names.

#include "kelvra/HttpRangeSource.h"

#include "SourceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kelvra::HttpRangeSource;
using kelvra::RangeSource;

namespace {

// Builds sources with a fixed rate and connect time and checks how they rank against each other.
// The pairwise comparison is tested first, including the inputs where swapping the two sides does
// not flip the answer. The sort is then checked on listed cases and on 300 random sources,
// followed by the position of one source within a ranking. Comparing, sorting and ranking calls go
// through run, since the comparison refuses to work off the dispatch thread.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A source whose rate and connect time are posed by the test.
class PosedSource : public HttpRangeSource {
public:
    // The base is initialized before the members, so name is still intact when the URL is built
    // from it and is moved from only afterwards.
    PosedSource(std::string name, double rate, int64_t connectTime, std::shared_ptr<kelvra::KelvraContext> context)
        : HttpRangeSource(platform::URL("http://127.0.0.1:1/" + name), std::move(context), {}), name_(std::move(name)),
          rate_(rate), connectTime_(connectTime) {}
    double getRate() const override { return rate_; }
    // -1 stands for a source that has never connected.
    int64_t getLastConnectTime() const override { return connectTime_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    double rate_;
    int64_t connectTime_;
};

class RangeSourceTest : public ::testing::Test, public sourcetest::DispatchFixture {
protected:
    std::shared_ptr<PosedSource> posed(const std::string& name, double rate, int64_t connectTime) {
        auto s = std::make_shared<PosedSource>(name, rate, connectTime, context);
        s->setDispatch(dispatch);
        return s;
    }
    // Takes the list by value, so the caller's order is untouched. The cast holds because the
    // tests pass in only PosedSource objects. The names are joined best first, so "BA" means B
    // ranks ahead of A.
    std::string sorted(std::vector<std::shared_ptr<RangeSource>> sources) {
        run([&] { RangeSource::sortBestFirst(sources); });
        std::string names;
        for (auto& s : sources) names += std::static_pointer_cast<PosedSource>(s)->name();
        return names;
    }
};

TEST_F(RangeSourceTest, CompareToRanksByRateAndNearEqualRatesByConnectTime) {
    struct Case {
        double r1;
        int64_t c1;
        double r2;
        int64_t c2;
        // -1 puts a ahead of b, 1 puts b ahead.
        int32_t expected;  // a.compareTo(b)
    };
    const std::vector<Case> cases = {
        {100, 200, 100, 300, -1}, {100, 300, 100, 200, 1},  // equal rates: shorter connect first
        {100, 200, 100, 200, 1},                             // equal connect times give 1
        {100, -1, 100, 300, -1},  {100, 300, 100, -1, -1},  // unknown connect: rate only, receiver first
        {0, 200, 0, 300, -1},     {0, 300, 0, 200, -1},     // both 0: not a number, receiver first
        {100, 300, 96, 200, 1},                              // ratio 0.04: connect time
        {100, 300, 94, 200, -1},                             // ratio 0.06: rate
        {94, 200, 100, 300, 1},   {NaN, 100, 5, 100, 1},    {5, 100, NaN, 100, 1},
    };
    for (const Case& c : cases) {
        auto a = posed("a", c.r1, c.c1);
        auto b = posed("b", c.r2, c.c2);
        EXPECT_EQ(run([&] { return a->compareTo(*b); }), c.expected)
            << c.r1 << "/" << c.c1 << " vs " << c.r2 << "/" << c.c2;
    }
    // Only the very same object compares as 0; two distinct sources with equal figures gave 1
    // above.
    auto a = posed("a", 1, 1);
    EXPECT_EQ(run([&] { return a->compareTo(*a); }), 0);
    EXPECT_NE(failureOf([&] { a->compareTo(*a); }).find("Invocations only allowed on dispatch thread."),
              std::string::npos);
}

TEST_F(RangeSourceTest, SortBestFirstGivesTheRankingOfTheListedCases) {
    EXPECT_EQ(sorted({posed("A", 100, 300), posed("B", 100, 200)}), "BA");
    // Rates alike with a connect time unknown, or both 0: a tie, which the
    // sort settles the same way whatever the order given.
    EXPECT_EQ(sorted({posed("A", 100, -1), posed("B", 100, 200)}), "BA");
    EXPECT_EQ(sorted({posed("B", 100, 200), posed("A", 100, -1)}), "BA");
    // Sources alike in both rate and connect time keep the order they came in, so this line and
    // the next expect opposite results.
    EXPECT_EQ(sorted({posed("A", 0, -1), posed("B", 0, -1)}), "AB");
    EXPECT_EQ(sorted({posed("B", 0, -1), posed("A", 0, -1)}), "BA");
    EXPECT_EQ(sorted({posed("A", 96, 200), posed("B", 100, 300)}), "AB");
    // 6% apart, the rate decides although A connected faster; at 4%, one line up, the connect time
    // did.
    EXPECT_EQ(sorted({posed("A", 94, 200), posed("B", 100, 300)}), "BA");
    EXPECT_EQ(sorted({posed("A", 50, -1), posed("B", 100, -1), posed("C", 75, -1)}), "BCA");
    // NaN ranks below every number, even a rate of 0.
    EXPECT_EQ(sorted({posed("A", NaN, 100), posed("B", 0, -1), posed("C", 5, -1)}), "CBA");
    // Within 5% of the best, those that connected trade places by connect
    // time; one that never connected keeps its place by rate.
    EXPECT_EQ(sorted({posed("A", 100, 300), posed("B", 99, -1), posed("C", 98, 100), posed("D", 50, 1)}), "CBAD");
    EXPECT_EQ(sorted({}), "");
}

TEST_F(RangeSourceTest, SortBestFirstIsAStrictOrderOnAnyRates) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    // Being nearly equal does not carry over: 94 is within 5% of 96, and 96 of 100, but 94 is not
    // within 5% of 100.
    const std::vector<double> pool = {0, 0, 1, 50, 94, 96, 97, 99, 100, 100, 1e9, NaN, -3};
    std::vector<std::shared_ptr<RangeSource>> sources;
    for (int i = 0; i < 300; ++i) {
        const double rate = pool[random() % pool.size()] * (random() % 2 ? 1.0 : 1.01);
        const int64_t connect = random() % 4 == 0 ? -1 : static_cast<int64_t>(random() % 5) * 100;
        sources.push_back(posed(std::to_string(i), rate, connect));
    }
    std::vector<std::shared_ptr<RangeSource>> once = sources;
    run([&] { RangeSource::sortBestFirst(once); });
    // Compares pointers, so a source lost or duplicated by the sort is noticed.
    ASSERT_TRUE(std::is_permutation(once.begin(), once.end(), sources.begin()));
    // Sorting again changes nothing.
    std::vector<std::shared_ptr<RangeSource>> twice = once;
    run([&] { RangeSource::sortBestFirst(twice); });
    EXPECT_EQ(once, twice);
    // Every pair that the comparison decides by rate is in rate order.
    auto key = [](const std::shared_ptr<RangeSource>& s) {
        const double r = s->getRate();
        // Minus infinity puts NaN below the pool's negative rates as well.
        return std::isnan(r) ? -INFINITY : r;
    };
    for (size_t i = 0; i < once.size(); ++i) {
        // Looks at all later sources, not just the neighbour, because near-equal neighbours can
        // hide a wrong order further apart.
        for (size_t j = i + 1; j < once.size(); ++j) {
            // hi and lo go by position: hi is the rate expected to be the higher one.
            const double hi = key(once[i]);
            const double lo = key(once[j]);
            const double q = std::fabs(hi - lo) / std::max(hi, lo);
            // Written with negations so that a NaN quotient, as from 0 and 0, is still checked.
            // The second test covers negative rates: -3 and -3.03 give a quotient of about -0.01,
            // which would otherwise pass as near equal.
            if (!(q < 0.05) || !(std::max(hi, lo) > 0)) {
                EXPECT_GE(hi, lo) << i << " " << j;
            }
        }
    }
}

TEST_F(RangeSourceTest, RankPositionPlacesASourceAmongTheSlotHolders) {
    auto s1 = posed("1", 400, 100);
    auto s2 = posed("2", 300, 100);
    auto s3 = posed("3", 200, 100);
    auto s4 = posed("4", 100, 100);
    const std::vector<std::shared_ptr<RangeSource>> ranking = {s1, s2, s3, s4};
    struct Case {
        std::shared_ptr<RangeSource> q;
        size_t expected;
    };
    // A newcomer of rate 250 goes between 300 and 200, at index 2. A source already in the ranking
    // gets the index just after its own: s3 sits at 2 and yields 3. The worst yields the size of
    // the list.
    const std::vector<Case> cases = {
        {posed("best", 500, 100), 0}, {posed("mid", 250, 100), 2}, {posed("worst", 50, 100), 4},
        {s3, 3},                      {s4, 4},                     {s1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(run([&] { return RangeSource::rankPosition(ranking, *c.q); }), c.expected);
    EXPECT_EQ(run([&] { return RangeSource::rankPosition({}, *s1); }), 0u);
}

// A number that is no known state comes back as its decimal digits.
TEST(RangeSourceStateTest, StatesAreNamedAfterTheirConstants) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {RangeSource::AVAILABLE, "AVAILABLE"}, {RangeSource::DOWNLOADING, "DOWNLOADING"},
        {RangeSource::PIPELINE_AVAILABLE, "PIPELINE_AVAILABLE"}, {RangeSource::STALLED_AVAILABLE, "STALLED_AVAILABLE"},
        {RangeSource::RETRYING, "RETRYING"}, {RangeSource::DONE, "DONE"}, {RangeSource::UNAVAILABLE, "UNAVAILABLE"},
        {42, "42"},
    };
    for (const auto& [state, name] : cases) EXPECT_EQ(RangeSource::stateName(state), name);
}

}  // namespace
