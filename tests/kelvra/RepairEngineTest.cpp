// The repair of corrupted ranges, through a download client against test
// origins and a block verifier: a source that serves a corrupt region is
// found out, given up, and the file still arrives byte-exact; when every
// source corrupts, the download fails with the corruption error and no
// corrupt byte ever reaches a reader; a corrupt range nobody wrote fails the
// download instead of leaving it hanging. Then the repair engine's own
// refusals.

#include "ClientTestSupport.h"
#include "RepairTestSupport.h"
#include "io/FileRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/HttpRangeSource.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeSource.h"
#include "kelvra/RepairEngine.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/URL.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kelvra::KelvraClient;
using kelvra::RangeSource;
using clienttest::Bounded;
using clienttest::EndRecorder;
using clienttest::messageOf;
using repairtest::BlockVerifier;
using repairtest::StreamReader;
using util::Range;

namespace {

constexpr auto LIMIT = std::chrono::seconds(10);
constexpr int64_t SIZE = 10 * BlockVerifier::BLOCK + 1000;

std::string makeContent() {
    std::string c(static_cast<size_t>(SIZE), '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i * 131 + i / 7919) % 253);
    return c;
}

// The content with the bytes of the region changed.
std::string corrupt(std::string content, const Range& region, char salt) {
    for (int64_t i = region.getMin(); i <= region.getMax(); ++i)
        content[static_cast<size_t>(i)] = static_cast<char>(content[static_cast<size_t>(i)] ^ (0x5a + salt));
    return content;
}

std::string causeOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const platform::Throwable& t) {
        return messageOf(t.getCause());
    } catch (const std::exception&) {
        return "<no cause>";
    }
}

int32_t stateOfOn(kelvra::KelvraDispatch& dispatch, const std::shared_ptr<RangeSource>& s) {
    int32_t state = -1;
    dispatch.invokeAndWait([&] { state = s->getState(); });
    return state;
}

class RepairEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            testsupport::TestOrigin::Options options;
            options.address = a;
            origins_.push_back(std::make_unique<testsupport::TestOrigin>(options));
            origins_.back()->putContent("/file", content_);
        }
        client_ = KelvraClient::getInstance();
        client_->addDownloadListener(ends_);
        client_->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    }
    void TearDown() override {
        if (!client_->isClosed()) {
            EXPECT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
        }
        for (auto& o : origins_) o->stop();
    }

    std::string url(size_t origin) const { return origins_[origin]->url("/file"); }
    void start(size_t authority, std::shared_ptr<BlockVerifier> verifier) {
        verifier_ = std::move(verifier);
        client_->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(url(authority)), SIZE));
        client_->setContentVerifier(verifier_);
    }
    // Added as an object of the test's, so that its state can be looked at.
    std::shared_ptr<RangeSource> addSource(size_t origin) {
        auto s = kelvra::HttpRangeSource::create(platform::URL(url(origin)), client_->getContext());
        client_->getDownloader()->addSource(s);
        return s;
    }
    int32_t stateOf(const std::shared_ptr<RangeSource>& s) { return stateOfOn(*client_->getInternalDispatch(), s); }
    // The first download has fetched everything (from the sources it had).
    bool waitForFirstDownload() {
        const auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (client_->getDownloader()->getEngine()->getState() < kelvra::DownloadEngine::DONE) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::shared_ptr<kelvra::RepairEngine> repairEngine() {
        return std::dynamic_pointer_cast<kelvra::RepairEngine>(client_->getDownloader()->getRepairEngine());
    }

    const std::string content_ = makeContent();
    std::vector<std::unique_ptr<testsupport::TestOrigin>> origins_;
    std::shared_ptr<KelvraClient> client_;
    std::shared_ptr<EndRecorder> ends_ = std::make_shared<EndRecorder>();
    std::shared_ptr<BlockVerifier> verifier_;
};

// The corrupting origin is the only source while the file is first fetched,
// so it wrote every corrupt byte; the good origins join before checking
// begins and serve the repairs.
TEST_F(RepairEngineTest, ACorruptingSourceIsFoundOutAndTheFileArrivesByteExact) {
    // Across the border of blocks 3 and 4.
    const Range region(3 * BlockVerifier::BLOCK + 1000, 4 * BlockVerifier::BLOCK + 999);
    origins_[1]->putContent("/file", corrupt(content_, region, 1));
    start(1, std::make_shared<BlockVerifier>(content_, false));
    auto bad = addSource(1);
    StreamReader reader(client_->openStream());
    ASSERT_TRUE(waitForFirstDownload());
    auto good1 = addSource(0);
    auto good2 = addSource(2);
    verifier_->release();

    ASSERT_EQ(Bounded::run([&] { client_->finishDownload(); }, LIMIT), "ok");
    reader.join();
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.bytes().size(), content_.size());
    EXPECT_TRUE(reader.bytes() == content_);
    EXPECT_EQ(client_->getState(), KelvraClient::COMPLETED);
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadCompleted");

    // Both blocks were corrupt once and were fetched again from the others.
    std::vector<std::string> corrupted;
    for (const auto& r : verifier_->corrupted()) corrupted.push_back(r.toString());
    EXPECT_THAT(corrupted, ::testing::UnorderedElementsAre(verifier_->block(3).toString(),
                                                           verifier_->block(4).toString()));
    EXPECT_EQ(stateOf(bad), RangeSource::DONE);
    EXPECT_NE(stateOf(good1), RangeSource::DONE);
    EXPECT_NE(stateOf(good2), RangeSource::DONE);
    auto repair = repairEngine();
    ASSERT_NE(repair, nullptr);
    std::vector<std::string> corruptSources;
    client_->getInternalDispatch()->invokeAndWait([&] { corruptSources = repair->getCorruptSources(); });
    EXPECT_EQ(corruptSources, std::vector<std::string>{platform::URL(url(1)).toExternalForm()});
    // The repair file now records the good origins for the repaired bytes.
    auto raf = client_->getDownloader()->getRepairRaf();
    EXPECT_TRUE(raf->getRanges(platform::URL(url(1)).toExternalForm()).intersect(util::RangeSet(region)).isEmpty());

    ASSERT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
}

// Both origins corrupt the same block: the repair from the second one is
// corrupt again, after which every suspect set leaves no source to fetch
// from. The reader meanwhile has seen the good blocks before the region and
// nothing else, and the block nobody could repair is still unwritten.
TEST_F(RepairEngineTest, WhenEverySourceCorruptsTheDownloadFailsAndReadersNeverSeeCorruptBytes) {
    const Range region(3 * BlockVerifier::BLOCK + 5000, 3 * BlockVerifier::BLOCK + 6000);
    origins_[0]->putContent("/file", corrupt(content_, region, 1));
    origins_[1]->putContent("/file", corrupt(content_, region, 2));
    start(1, std::make_shared<BlockVerifier>(content_, false));
    addSource(1);
    StreamReader reader(client_->openStream());
    ASSERT_TRUE(waitForFirstDownload());
    addSource(0);
    verifier_->release();

    ASSERT_TRUE(ends_->waitForEnds(1, LIMIT));
    const auto ends = ends_->ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].operation, "downloadFailed");
    EXPECT_EQ(messageOf(ends[0].error), "File corruption was detected and could not be successfully repaired.");
    EXPECT_EQ(Bounded::run([&] { client_->finishDownload(); }, LIMIT),
              "File corruption was detected and could not be successfully repaired.");
    EXPECT_EQ(client_->getState(), KelvraClient::FAILED);

    reader.join();
    EXPECT_EQ(reader.error(), "File corruption was detected and could not be successfully repaired.");
    const std::string seen = reader.bytes();
    EXPECT_LE(static_cast<int64_t>(seen.size()), verifier_->block(3).getMin());
    EXPECT_TRUE(seen == content_.substr(0, seen.size()));
    EXPECT_FALSE(client_->getDataFile()->isCommitted(verifier_->block(3)));
    EXPECT_FALSE(client_->getDownloader()->getRepairRaf()->isCommitted(verifier_->block(3)));
    for (const auto& r : verifier_->verified()) EXPECT_NE(r, verifier_->block(3));
    EXPECT_GE(verifier_->corrupted().size(), 2u);
}

// Two mirrors corrupt the same blocks, the authority serves them right, and
// all three take part from the start. However the blocks were shared out,
// some suspect set leaves the authority alone to fetch them from (say, the
// other mirror beside the block's only writer), and a repair download that
// finds no source left only moves on to the next set: the file arrives
// byte-exact every time. The runs differ in who writes what, so the
// download is repeated.
TEST_F(RepairEngineTest, TwoCorruptingMirrorsBesideAGoodAuthorityAreRepairedEveryTime) {
    const Range region(2 * BlockVerifier::BLOCK + 100, 6 * BlockVerifier::BLOCK + 99);
    origins_[1]->putContent("/file", corrupt(content_, region, 1));
    origins_[2]->putContent("/file", corrupt(content_, region, 2));
    for (auto& o : origins_) o->setConnectionRate(4000000);
    constexpr int RUNS = 12;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto client = KelvraClient::getInstance();
        auto ends = std::make_shared<EndRecorder>();
        client->addDownloadListener(ends);
        client->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
        auto verifier = std::make_shared<BlockVerifier>(content_);
        client->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(url(0)), SIZE));
        client->setContentVerifier(verifier);
        for (size_t o = 0; o < origins_.size(); ++o) client->addSource(platform::URL(url(o)));
        StreamReader reader(client->openStream());
        const std::string outcome = Bounded::run([client] { client->finishDownload(); }, LIMIT);
        reader.join();
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(reader.error(), "");
        EXPECT_TRUE(reader.bytes() == content_);
        ASSERT_EQ(ends->ends().size(), 1u);
        EXPECT_EQ(ends->ends()[0].operation, "downloadCompleted");
        EXPECT_EQ(Bounded::run([client] { client->close(); }, LIMIT), "ok");
        if (HasFailure()) break;
    }
}

// The first block is already in the data file when the download starts, and
// it is wrong: nobody wrote it, so nobody can be suspected.
TEST_F(RepairEngineTest, ACorruptRangeThatNobodyWroteFailsTheDownload) {
    testsupport::TempDir dir("repair");
    auto file = std::make_shared<io::FileRaf>(dir.path() / "data", "rw");
    const std::string wrong = corrupt(content_, Range(0, BlockVerifier::BLOCK - 1), 3);
    file->seekAndWrite(0, reinterpret_cast<const uint8_t*>(wrong.data()), 0, static_cast<int32_t>(BlockVerifier::BLOCK));
    auto data = std::make_shared<kelvra::verifier::PrivilegedReaderRaf>(
        file, std::make_shared<util::RangeSet>(Range(0, BlockVerifier::BLOCK - 1)));
    start(0, std::make_shared<BlockVerifier>(content_));
    addSource(0);
    client_->schedule(Range(int64_t{0}, true));
    client_->downloadOnDemand(data);

    ASSERT_TRUE(ends_->waitForEnds(1, LIMIT));
    const auto ends = ends_->ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].operation, "downloadFailed");
    EXPECT_EQ(messageOf(ends[0].error), "File corruption was detected and could not be successfully repaired.");
    EXPECT_THAT(causeOf(ends[0].error), ::testing::StartsWith("No uris found for range 0-65535"));
    EXPECT_EQ(Bounded::run([&] { client_->finishDownload(); }, LIMIT),
              "File corruption was detected and could not be successfully repaired.");
}

// Closing the client while a repair download is still fetching stops that
// download on the dispatch thread and closes it on the closing thread. The
// first download had already received everything, so it ends nothing at
// close; the download still ends, as canceled, instead of leaving close
// waiting for an end for ever.
TEST_F(RepairEngineTest, CloseWhileARepairRunsStopsAndClosesIt) {
    const Range region(2 * BlockVerifier::BLOCK + 10, 2 * BlockVerifier::BLOCK + 20);
    origins_[1]->putContent("/file", corrupt(content_, region, 1));
    // Slow enough that the repair of one block is still running at close.
    origins_[0]->setConnectionRate(20000);
    start(1, std::make_shared<BlockVerifier>(content_, false));
    addSource(1);
    StreamReader reader(client_->openStream());
    ASSERT_TRUE(waitForFirstDownload());
    addSource(0);
    verifier_->release();

    auto repair = repairEngine();
    ASSERT_NE(repair, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    size_t running = 0;
    while (running == 0 && std::chrono::steady_clock::now() < deadline) {
        client_->getInternalDispatch()->invokeAndWait([&] { running = repair->getRunningRepairCount(); });
        if (running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(running, 1u);

    ASSERT_EQ(Bounded::run([&] { client_->close(); }, LIMIT), "ok");
    EXPECT_EQ(client_->getState(), KelvraClient::CLOSED);
    reader.join();
    EXPECT_EQ(reader.error(), "Download canceled");
    ASSERT_EQ(ends_->ends().size(), 1u);
    EXPECT_EQ(ends_->ends()[0].operation, "downloadCanceled");
    EXPECT_TRUE(reader.bytes() == content_.substr(0, reader.bytes().size()));
    EXPECT_LE(static_cast<int64_t>(reader.bytes().size()), verifier_->block(2).getMin());
}

// Without the network: the range was written by one URL, so that URL is the
// suspect, and no other source is left to fetch it from. The repair download
// fails; no other suspect set is left, so the download fails with that
// failure as the cause. The bytes it did not rewrite must not be marked
// written (the verifier would take them for repaired ones).
TEST(RepairEngineRules, ARepairDownloadThatFailsLeavesTheRangeUnwrittenAndFailsTheDownload) {
    auto dispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto context = std::make_shared<kelvra::KelvraContext>();
    testsupport::TempDir dir("repair");
    const std::string writer = "http://127.0.0.1:9/file";
    auto raf = std::make_shared<kelvra::RepairRaf>(std::make_shared<io::FileRaf>(dir.path() / "f", "rw"), nullptr,
                                                   util::RangeSet(Range(0, 99)),
                                                   [&] { return std::optional<std::string>(writer); });
    const std::string bytes(100, 'x');
    raf->seekAndWrite(0, reinterpret_cast<const uint8_t*>(bytes.data()), 0, 100);
    raf->unwrite(Range(10, 59));

    auto engine = std::make_shared<kelvra::RepairEngine>(context, dispatch);
    engine->setRepairRaf(raf);
    engine->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(writer), 100));
    auto suspect = kelvra::HttpRangeSource::create(platform::URL(writer), context);
    suspect->setDispatch(dispatch);
    engine->addRangeSource(suspect);
    auto ends = std::make_shared<EndRecorder>();
    dispatch->addDownloadListener(*engine, ends);

    dispatch->invokeAndWait([&] { engine->repair(Range(10, 59)); });
    ASSERT_TRUE(ends->waitForEnds(1, LIMIT));
    dispatch->invokeAndWait([] {});
    const auto e = ends->ends();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].operation, "downloadFailed");
    EXPECT_EQ(messageOf(e[0].error), "File corruption was detected and could not be successfully repaired.");
    EXPECT_THAT(causeOf(e[0].error), ::testing::StartsWith("All sources failed."));
    EXPECT_FALSE(raf->isCommitted(Range(10, 10)));
    EXPECT_FALSE(raf->isCommitted(Range(59, 59)));
    EXPECT_TRUE(raf->isCommitted(Range(0, 9)));
    EXPECT_TRUE(raf->isCommitted(Range(60, 99)));
    // The suspect took no part in its own repair; as the range's only writer
    // it was found corrupt when the next suspect set was looked for, and
    // nothing more is tried.
    EXPECT_EQ(stateOfOn(*dispatch, suspect), RangeSource::DONE);
    dispatch->invokeAndWait([&] { engine->repair(Range(10, 59)); });
    dispatch->invokeAndWait([] {});
    EXPECT_EQ(ends->ends().size(), 1u);

    EXPECT_EQ(Bounded::run([&] { engine->close(); }, LIMIT), "ok");
    EXPECT_EQ(Bounded::run([&] { suspect->close(); }, LIMIT), "ok");
    dispatch->close();
}

TEST(RepairEngineRules, RefusalsAndThreadRules) {
    auto dispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto context = std::make_shared<kelvra::KelvraContext>();
    auto engine = std::make_shared<kelvra::RepairEngine>(context, dispatch);
    const platform::URL authority("http://127.0.0.1:9/file");
    auto outcome = [](const std::function<void()>& call) {
        try {
            call();
            return std::string("ok");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    auto onDispatch = [&](const std::function<void()>& call) {
        std::string result;
        dispatch->invokeAndWait([&] { result = outcome(call); });
        return result;
    };

    // Before the setters ran a repair has nothing to work with.
    EXPECT_EQ(onDispatch([&] { engine->repair(Range(0, 9)); }), "repairRaf isn't set");
    testsupport::TempDir dir("repair");
    auto raf = std::make_shared<kelvra::RepairRaf>(std::make_shared<io::FileRaf>(dir.path() / "f", "rw"), nullptr,
                                                   util::RangeSet(Range(0, 99)));
    engine->setRepairRaf(raf);
    EXPECT_EQ(outcome([&] { engine->setRepairRaf(raf); }), "RepairRaf already set");
    EXPECT_EQ(onDispatch([&] { engine->repair(Range(0, 9)); }), "verifier isn't set");
    EXPECT_EQ(outcome([&] {
                  engine->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority));
              }),
              "RepairEngine requires known file size.");
    engine->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority, 100));
    EXPECT_EQ(outcome([&] {
                  engine->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority, 100));
              }),
              "HeaderVerifier already set");

    auto other = std::make_shared<kelvra::KelvraDispatch>();
    auto foreign = kelvra::HttpRangeSource::create(authority, context);
    foreign->setDispatch(other);
    EXPECT_EQ(outcome([&] { engine->addRangeSource(foreign); }), "Incompatible RangeSource, uses different dispatch.");

    EXPECT_THAT(outcome([&] { engine->repair(Range(0, 9)); }),
                ::testing::HasSubstr("Invocations only allowed on dispatch thread."));
    EXPECT_THAT(onDispatch([&] { engine->close(); }), ::testing::HasSubstr("close() not allowed on dispatch thread."));
    EXPECT_EQ(Bounded::run([&] { engine->close(); }, LIMIT), "ok");
    // A second close returns at once.
    EXPECT_EQ(Bounded::run([&] { engine->close(); }, LIMIT), "ok");
    other->close();
    dispatch->close();
}

}  // namespace
