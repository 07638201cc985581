// The verifier seams a download uses: the plain header verifier's size
// learning, the accept-all content verifier's events and states, and reading
// uncommitted bytes with a privileged reader's key.

#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"

#include "EventTestSupport.h"
#include "io/FileRaf.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/DownloadEvent.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kelvra::verifier::NopVerifier;
using kelvra::verifier::PrivilegedReaderRaf;
using kelvra::verifier::SimpleHeaderVerifier;
using util::Range;
using util::RangeSet;

namespace {

// Returns the message of the exception that f throws, or an empty text when it throws none.
// Comparing the result with the expected message thus fails both for a missing exception and for a
// different one.
template <typename F>
std::string failure(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The text "OK" and the method GET are the same for every status code, 206 and 304 included; the
// cases differ in the code and the header lines alone.
net::EndToEndHeaders response(int32_t code, std::vector<std::pair<std::string, std::string>> lines) {
    net::EndToEndHeaders h(code, std::string("OK"), std::string("GET"));
    for (auto& [name, value] : lines) h.addHeader(name, value);
    return h;
}

// One verifier goes through all the steps, so their order matters: the size learned in one step
// decides the later ones.
TEST(SimpleHeaderVerifierTest, LearnsTheSizeFromTheAuthorityAndThenAdmitsMatchingSources) {
    const platform::URL authority("http://127.0.0.1:1/file");
    const platform::URL mirror("http://127.0.0.2:1/file");
    SimpleHeaderVerifier v(authority);
    // -1 stands for a size that is not known yet.
    EXPECT_EQ(v.getFileSize(), -1);
    struct Step {
        const platform::URL& url;
        net::EndToEndHeaders headers;
        bool accepted;
        int64_t size;
    };
    // The mirror's first response is refused although it names 5000, since the authority has not
    // given a size. The authority's 304 is accepted but teaches nothing, so the size stays -1
    // until its Content-Range gives 5000. From then on a response must state that size, in
    // Content-Range or Content-Length: 4999 is refused, and so are a range without a total and the
    // same 304 that passed earlier, now even from the authority.
    const std::vector<Step> steps = {
        {mirror, response(206, {{"Content-Range", "bytes 0-99/5000"}}), false, -1},
        {authority, response(304, {}), true, -1},
        {authority, response(206, {{"Content-Range", "bytes 0-99/5000"}}), true, 5000},
        {mirror, response(206, {{"Content-Range", "bytes 100-199/5000"}}), true, 5000},
        {mirror, response(206, {{"Content-Range", "bytes 100-199/4999"}}), false, 5000},
        {mirror, response(200, {{"Content-Length", "5000"}}), true, 5000},
        {authority, response(304, {}), false, 5000},
        {mirror, response(206, {{"Content-Range", "bytes 0-99"}}), false, 5000},
    };
    // The size is checked after refusals too: the response that names 4999 must leave 5000 in
    // place.
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(v.verifyHeaders(steps[i].url, steps[i].headers), steps[i].accepted) << i;
        EXPECT_EQ(v.getFileSize(), steps[i].size) << i;
    }
    // The fragment does not count when a URL is compared with the authority.
    EXPECT_TRUE(v.isAuthoritative(platform::URL("http://127.0.0.1:1/file#part")));
    EXPECT_FALSE(v.isAuthoritative(mirror));
    EXPECT_EQ(v.toString(), "SimpleHeaderVerifier[authority=http://127.0.0.1:1/file,md5=null,fileSize=5000");
    // The cut is at the first '#', so the result is "a" and not "a#b".
    EXPECT_EQ(SimpleHeaderVerifier::getBaseUri("a#b#c"), "a");
}

TEST(SimpleHeaderVerifierTest, AContentMd5MustAgreeWhenTheResponseHasOne) {
    const platform::URL authority("http://127.0.0.1:1/file");
    // The size is given here, so nothing has to be learned first. The hash is compared with the
    // header's text: no Content-MD5 passes, "abc" passes and "abd" is refused.
    SimpleHeaderVerifier v(authority, 10, std::string("abc"));
    EXPECT_EQ(v.getContentHashName(), std::optional<std::string>("abc"));
    EXPECT_TRUE(v.verifyHeaders(authority, response(200, {{"Content-Length", "10"}})));
    EXPECT_TRUE(v.verifyHeaders(authority, response(200, {{"Content-Length", "10"}, {"Content-MD5", "abc"}})));
    EXPECT_FALSE(v.verifyHeaders(authority, response(200, {{"Content-Length", "10"}, {"Content-MD5", "abd"}})));
}

class NopVerifierTest : public ::testing::Test {
protected:
    // The recorder is registered for the same source that the verifier reports as, and before any
    // test acts, so it sees the events from the first one on.
    NopVerifierTest() {
        verifier->setDispatch(dispatch);
        verifier->setEventSource(source);
        dispatch->addVerificationListener(*source, recorder);
    }
    ~NopVerifierTest() override { dispatch->close(); }

    // Waits for n events, then passes an empty task through the dispatch, so that a surplus event
    // has a chance to arrive as well. The tests compare the whole list and so notice too many
    // events, not only too few.
    std::vector<std::string> seen(size_t n) {
        recorder->waitFor(n);
        dispatch->invokeAndWait([] {});
        return recorder->seen();
    }
    kelvra::event::DownloadEvent received(Range r) {
        return kelvra::event::DownloadEvent(source, std::nullopt, nullptr, r, std::nullopt);
    }

    std::shared_ptr<kelvra::KelvraDispatch> dispatch = std::make_shared<kelvra::KelvraDispatch>();
    std::shared_ptr<eventtest::AnySource> source = std::make_shared<eventtest::AnySource>("client");
    std::shared_ptr<eventtest::Recorder> recorder = std::make_shared<eventtest::Recorder>();
    std::shared_ptr<NopVerifier> verifier = std::make_shared<NopVerifier>();
};

// The second batch, 50-149, overlaps the first, so only 100-149 is reported for it. After the
// completion, neither the failure nor the batch 150-199 adds an event. The range 0-0 of the end
// events is not passed on: the completion carries a null range.
TEST_F(NopVerifierTest, ReportsEachReceivedByteOnceAndTheEndOnce) {
    verifier->startVerification();
    verifier->bytesReceived(received(Range(0, 99)));
    verifier->bytesReceived(received(Range(50, 149)));
    verifier->downloadCompleted(received(Range(0, 0)));
    verifier->downloadFailed(received(Range(0, 0)));
    verifier->bytesReceived(received(Range(150, 199)));
    EXPECT_EQ(seen(3), (std::vector<std::string>{
                           "bytesVerified VerificationEvent[source=client,range=0-99,error=null]",
                           "bytesVerified VerificationEvent[source=client,range=100-149,error=null]",
                           "verificationCompleted VerificationEvent[source=client,range=null,error=null]",
                       }));
    EXPECT_EQ(verifier->getState(), NopVerifier::DONE);
    verifier->close();
    EXPECT_TRUE(verifier->isClosed());
}

// Batches out of order, next to, inside and across the bytes reported
// before: each byte is reported once, what is new in a batch as it comes.
TEST_F(NopVerifierTest, BatchesAroundEarlierOnesReportOnlyTheirNewBytes) {
    struct Case {
        Range batch;
        std::vector<std::string> reported;
    };
    // The batches build on each other. Before 290-410 arrives, 0-299 and 400-499 have been
    // reported, which leaves 300-399 as its new part. The last batch, 500-799, surrounds 600-699
    // and so gives two events, in ascending order.
    const Case cases[] = {
        {Range(200, 299), {"200-299"}},
        {Range(0, 99), {"0-99"}},
        {Range(100, 199), {"100-199"}},          // between the two, touching both
        {Range(150, 250), {}},                   // nothing new
        {Range(400, 499), {"400-499"}},
        {Range(290, 410), {"300-399"}},          // across a gap
        {Range(600, 699), {"600-699"}},
        {Range(500, 799), {"500-599", "700-799"}},
    };
    verifier->startVerification();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        verifier->bytesReceived(received(c.batch));
        for (const std::string& r : c.reported)
            expected.push_back("bytesVerified VerificationEvent[source=client,range=" + r + ",error=null]");
    }
    // Compared once, after all batches, so the order of the events across batches is checked as
    // well.
    EXPECT_EQ(seen(expected.size()), expected);
}

TEST_F(NopVerifierTest, AnEmptyGoalIsCompleteAtOnce) {
    // The completion comes from setting the goal: verification was not started and no bytes were
    // received.
    verifier->setGoal(RangeSet());
    EXPECT_TRUE(verifier->isComplete());
    EXPECT_EQ(seen(1), (std::vector<std::string>{
                           "verificationCompleted VerificationEvent[source=client,range=null,error=null]"}));
    EXPECT_TRUE(verifier->checkDone());
}

TEST_F(NopVerifierTest, StatesOnlyIncrease) {
    // Closing moves the state past both the start and DONE, so each of the two calls below would
    // be a step back or no step at all, and throws.
    verifier->close();
    EXPECT_EQ(failure([&] { verifier->startVerification(); }), "Verification already started.");
    EXPECT_EQ(failure([&] { verifier->setState(NopVerifier::DONE); }),
              "State changes must be strictlyincreasing");
    // A verifier without an event source or any other setup: asking for the source throws, while
    // the other two queries simply answer no.
    NopVerifier lone;
    EXPECT_EQ(failure([&] { lone.getEventSource(); }),
              "Event source must be set prior to starting verification");
    EXPECT_FALSE(lone.getDigestRaf());
    EXPECT_FALSE(lone.isActive());
}

// The text is written through the plain file before it is wrapped, so the wrapper starts with ten
// bytes of data and none of them committed. Each digit equals its own offset, which lets a read
// show where it started.
class PrivilegedReaderRafTest : public ::testing::Test {
protected:
    PrivilegedReaderRafTest() {
        auto file = std::make_shared<io::FileRaf>(dir / "data", "rw");
        const char* text = "0123456789";
        file->seekAndWrite(0, reinterpret_cast<const uint8_t*>(text), 0, 10);
        raf = std::make_shared<PrivilegedReaderRaf>(file);
    }
    ~PrivilegedReaderRafTest() override { raf->close(); }

    testsupport::TempDir dir;
    std::shared_ptr<PrivilegedReaderRaf> raf;
};

TEST_F(PrivilegedReaderRafTest, TheKeyHolderReadsUncommittedBytes) {
    EXPECT_NE(raf->getKeyObject()->toString().find("PrivilegedReaderRafKey["), std::string::npos);
    EXPECT_FALSE(raf->isPrivileged());
    // The privilege comes from the key that the scope sets, as the checks before and after this
    // line show. Nothing is committed in this test, so the reads below succeed through the key
    // alone.
    PrivilegedReaderRaf::ReaderKeyScope scope(raf->getKey());
    EXPECT_TRUE(raf->isPrivileged());
    uint8_t b[10] = {};
    EXPECT_EQ(raf->seekAndRead(2, b, 0, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "234");
    raf->seekAndReadFully(0, b, 0, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10), "0123456789");
}

TEST_F(PrivilegedReaderRafTest, OtherReadersWaitForCommits) {
    auto other = std::make_shared<PrivilegedReaderRaf>(std::make_shared<io::FileRaf>(dir / "other", "rw"));
    // Stays at -1 until the read returns, and is atomic because the reader thread stores it while
    // the test thread looks at it.
    std::atomic<int32_t> got{-1};
    auto reader = platform::Thread::create([&] {
        // Carrying another file's key gives no privilege here.
        PrivilegedReaderRaf::ReaderKeyScope scope(other->getKey());
        uint8_t b[4] = {};
        got = raf->seekAndRead(0, b, 0, 4);
    });
    reader->start();
    // Waits up to 5 s (1000 times 5 ms) for the reader to block. A commit made before that would
    // let the read through at once, and the test would not show any waiting.
    for (int i = 0; i < 1000 && raf->getBlockedReadCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(raf->getBlockedReadCount(), 1);
    EXPECT_EQ(got.load(), -1);
    // Commits exactly the four bytes the reader asked for, which wakes it with a full count of 4.
    raf->commit(Range(0, 3));
    EXPECT_TRUE(reader->join(10000));
    EXPECT_EQ(got.load(), 4);
    uint8_t b[4];
    // The test thread carries no key. For it the full read throws, even though bytes 0-3 are
    // committed by now.
    EXPECT_THROW(raf->seekAndReadFully(0, b, 0, 4), platform::IOException);
    other->close();
}

}  // namespace
