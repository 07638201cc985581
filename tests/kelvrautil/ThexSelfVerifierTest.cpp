// The tree document's own content verifier stays able to report after the
// start closed it, since its verdicts come from the received tree's checks.

#include "kelvrautil/ThexSelfVerifier.h"

#include "VerifierTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ThexSelfVerifierTest, RunsOnTheStartingThreadAndKeepsReportingAfterClose) {
    verifiertest::Rig r(2048);
    auto v = kelvrautil::ThexSelfVerifier::createContentVerifier();
    EXPECT_FALSE(v->isActive());
    v->setDispatch(r.dispatch);
    v->setEventSource(r.source);
    v->setRepairRaf(r.raf);
    v->setGoal(util::RangeSet(util::Range(int64_t{0}, int64_t{2047})));
    v->setPrivilegedReaderKey(r.key);
    v->startVerification();
    EXPECT_FALSE(v->getThread());
    v->close();
    EXPECT_FALSE(v->isClosed());
    v->reportCorrupted(util::Range(int64_t{1024}, int64_t{2047}));
    v->reportVerified(util::Range(int64_t{0}, int64_t{2047}));
    ASSERT_TRUE(r.verdicts->waitFor(2));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"bytesCorrupted 1024-2047", "bytesVerified 0-2047"}));
    EXPECT_TRUE(v->isComplete());
}

}  // namespace
