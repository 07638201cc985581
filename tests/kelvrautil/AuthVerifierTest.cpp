// The authority verifier: each byte is judged by the source that delivered
// it, once per delivery that brings it to the file.

#include "kelvrautil/AuthVerifier.h"

#include "VerifierTestSupport.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kelvrautil::AuthVerifier;
using util::Range;
using util::RangeSet;

namespace {

// The two URLs differ in the host alone, so the path cannot tell the authority from the mirror.
const std::string AUTHORITY = "http://127.0.0.1:1/file";
const std::string MIRROR = "http://127.0.0.2:1/file";

// The source named in the download events that go into the verifier. The verifier's own event
// source is a separate object, set in AuthRig.
class DownloadSource : public kelvra::event::DownloadSource {
public:
    std::string toString() const override { return "download"; }
};

// Connects an authority verifier to the rig's dispatch, file and key. Starting is left to each
// test, since one of them checks a verifier that was not started.
struct AuthRig : verifiertest::Rig {
    explicit AuthRig(int64_t size, const RangeSet& goal) : Rig(size) {
        v = AuthVerifier::createContentVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(AUTHORITY)));
        v->setDispatch(dispatch);
        v->setEventSource(source);
        v->setRepairRaf(raf);
        v->setGoal(goal);
        v->setPrivilegedReaderKey(key);
    }
    // Runs before the members and the base Rig are destroyed, so the verifier is closed while the
    // file and the dispatch still exist. One test has closed it already, so close() is called
    // twice there.
    ~AuthRig() { v->close(); }

    // Writes the bytes as `from` and tells the verifier.
    void deliver(int64_t min, int64_t max, const std::string& from) {
        // The bytes must be in the file under their writer before the event announces them. Both
        // ends are included: 0 to 999 makes 1000 bytes. The content is always 'x', so a verdict
        // can depend only on who delivered it.
        write(min, std::vector<uint8_t>(static_cast<size_t>(max - min + 1), 'x'), from);
        v->bytesReceived(kelvra::event::DownloadEvent(downloads, platform::URL(from), nullptr, Range(min, max),
                                                      std::nullopt));
    }

    std::shared_ptr<DownloadSource> downloads = std::make_shared<DownloadSource>();
    std::shared_ptr<AuthVerifier> v;
};

TEST(AuthVerifierTest, EachByteIsJudgedOnceByTheAuthorityThatDeliveredIt) {
    AuthRig r(1500, RangeSet(Range(int64_t{0}, int64_t{1499})));
    EXPECT_EQ(r.v->toString(), "AuthVerifier (" + AUTHORITY + " )");
    r.v->startVerification();
    r.deliver(0, 999, AUTHORITY);
    r.deliver(500, 1499, AUTHORITY);
    // Verdicts arrive asynchronously, hence the wait. The second delivery overlaps the first in
    // 500-999, so just 1000-1499 is judged anew, and that completes the goal.
    ASSERT_TRUE(r.verdicts->waitFor(3));
    EXPECT_EQ(r.verdicts->all(),
              (std::vector<std::string>{"bytesVerified 0-999", "bytesVerified 1000-1499", "verificationCompleted"}));
}

// The mirror's half is reported as corrupted and taken back, so the goal stays open until the
// authority delivers the same range.
TEST(AuthVerifierTest, AMirrorsBytesAreCorruptedUnwrittenAndTheirRepairedCopyIsJudged) {
    AuthRig r(1000, RangeSet(Range(int64_t{0}, int64_t{999})));
    r.v->startVerification();
    r.deliver(0, 499, AUTHORITY);
    r.deliver(500, 999, MIRROR);
    ASSERT_TRUE(r.verdicts->waitFor(2));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"bytesVerified 0-499", "bytesCorrupted 500-999"}));
    // Un-written before the report, so the download can fetch them again.
    EXPECT_FALSE(r.raf->isCommitted(Range(int64_t{500}, int64_t{999})));
    EXPECT_TRUE(r.raf->isCommitted(Range(int64_t{0}, int64_t{499})));
    // The repair brings them from the authority: judged again, and the goal
    // is met.
    r.deliver(500, 999, AUTHORITY);
    // The count includes the two earlier verdicts; the repair adds one for its bytes and one for
    // the completion.
    ASSERT_TRUE(r.verdicts->waitFor(4));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"bytesVerified 0-499", "bytesCorrupted 500-999",
                                                           "bytesVerified 500-999", "verificationCompleted"}));
}

TEST(AuthVerifierTest, CloseWakesTheThreadDropsQueuedEventsAndSilencesTheEnds) {
    AuthRig r(1000, RangeSet(Range(int64_t{0}, int64_t{999})));
    r.v->startVerification();
    r.deliver(0, 99, AUTHORITY);
    // Without this wait, close() could come before the first verdict, and the list expected at the
    // end would not be certain.
    ASSERT_TRUE(r.verdicts->waitFor(1));
    r.v->close();
    EXPECT_TRUE(r.v->isClosed());
    r.deliver(100, 199, AUTHORITY);
    r.v->downloadCanceled(kelvra::event::DownloadEvent(r.downloads, std::nullopt, nullptr));
    r.v->downloadFailed(kelvra::event::DownloadEvent(r.downloads, std::nullopt, nullptr));
    // No further verdict is expected, so there is no count to wait for. The empty task gives a
    // wrong one the chance to show up before the comparison.
    r.dispatch->invokeAndWait([] {});
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"bytesVerified 0-99"}));
}

TEST(AuthVerifierTest, CanceledAndFailedDownloadsEndTheVerification) {
    AuthRig r(1000, RangeSet(Range(int64_t{0}, int64_t{999})));
    // Both ends are reported without a start, and the cancellation does not suppress the failure
    // that follows it.
    r.v->downloadCanceled(kelvra::event::DownloadEvent(r.downloads, std::nullopt, nullptr));
    r.v->downloadFailed(kelvra::event::DownloadEvent(r.downloads, std::nullopt, nullptr));
    ASSERT_TRUE(r.verdicts->waitFor(2));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"verificationCanceled", "verificationFailed"}));
}

TEST(AuthVerifierTest, AnEmptyGoalEndsTheLoopAtOnce) {
    AuthRig r(0, RangeSet());
    // Nothing is delivered: with no bytes to judge, starting is enough to bring the completion.
    r.v->startVerification();
    ASSERT_TRUE(r.verdicts->waitFor(1));
    EXPECT_EQ(r.verdicts->all(), (std::vector<std::string>{"verificationCompleted"}));
}

}  // namespace
