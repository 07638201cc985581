// The repair file: write-once writing with per-URL records of who wrote what,
// taking bytes back (unwrite) and the records after a rewrite. Writers are
// named through the injected lookup (one name per test thread), except in the
// test that writes from a real fetch-pool worker.

#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/RafTestSupport.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/URLSnarferRunnable.h"
#include "kelvra/URLSnarferThreadPool.h"
#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestText.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using io::FileRaf;
using io::FilterRaf;
using io::Raf;
using kelvra::RepairRaf;
using kelvra::URLSnarferThreadPool;
using rafsupport::eventually;
using rafsupport::Worker;
using util::Range;
using util::RangeSet;

namespace {

using testsupport::messageOf;

// The writer the lookup names for the calling thread.
thread_local std::optional<std::string> currentWriter;

// The variable is thread-local and starts empty, so a thread that never opened a WritingAs scope
// writes for no source, whatever the other threads have set.
std::optional<std::string> lookupWriter() { return currentWriter; }

// Names the calling thread's writer for a scope.
class WritingAs {
public:
    // The previous name is saved so that nested scopes restore it in turn. The restore acts on the
    // thread that runs the destructor, so a scope must end on the thread that opened it.
    explicit WritingAs(std::optional<std::string> url) : previous_(currentWriter) { currentWriter = std::move(url); }
    ~WritingAs() { currentWriter = previous_; }
    WritingAs(const WritingAs&) = delete;
    WritingAs& operator=(const WritingAs&) = delete;

private:
    std::optional<std::string> previous_;
};

// These serve as record keys, compared as plain text. The fetch-pool test alone parses A and B as
// URLs, and no test here connects to them.
const std::string A = "http://127.0.0.1:1/a";
const std::string B = "http://127.0.0.2:1/b";
const std::string C = "http://127.0.0.3:1/c";

std::vector<uint8_t> filled(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Fails the write that starts at a given position.
class FailingAtRaf : public FilterRaf {
public:
    FailingAtRaf(std::shared_ptr<Raf> raf, int64_t failAt) : FilterRaf(std::move(raf)), failAt_(failAt) {}
    // The match is on the exact start of a write. With failAt 200, a write of 200-299 throws
    // before anything is stored, while one of 150-250 would pass through.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        if (pos == failAt_) throw platform::IOException("disk full");
        FilterRaf::seekAndWrite(pos, b, off, len);
    }

private:
    int64_t failAt_;
};

class RepairRafTest : public ::testing::Test {
protected:
    // A repair file over [0, 999] of a fresh data file.
    std::shared_ptr<RepairRaf> make(std::shared_ptr<RangeSet> committed = nullptr,
                                    const RangeSet& constraint = RangeSet(Range(0, 999))) {
        // The test keeps its own pointer to the lowest layer so that fileBytes can look at stored
        // bytes without going through the repair file. A second call in one test would open the
        // same path again and replace that pointer.
        file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
        return std::make_shared<RepairRaf>(file_, std::move(committed), constraint, &lookupWriter);
    }

    static void write(Raf& raf, int64_t pos, const std::vector<uint8_t>& bytes) {
        raf.seekAndWrite(pos, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    }

    // Both ends are inclusive, so 50 to 149 writes 100 bytes. The writer's name is restored on
    // return, even when the write throws.
    static void writeAs(const std::optional<std::string>& url, Raf& raf, int64_t min, int64_t max, uint8_t value) {
        WritingAs as(url);
        write(raf, min, filled(static_cast<size_t>(max - min + 1), value));
    }

    // The data file's bytes, read below the repair file.
    std::vector<uint8_t> fileBytes(int64_t pos, int32_t len) {
        std::vector<uint8_t> out(static_cast<size_t>(len));
        file_->seekAndReadFully(pos, out.data(), 0, len);
        return out;
    }

    // Declared before file_ so that it is destroyed after it: the fixture lets go of the data file
    // before the directory object goes away.
    testsupport::TempDir dir_{"repair-raf"};
    std::shared_ptr<FileRaf> file_;
};

TEST_F(RepairRafTest, RecordsOnlyTheBytesEachWriteStores) {
    auto raf = make();
    writeAs(A, *raf, 0, 99, 'a');
    writeAs(B, *raf, 50, 149, 'b');  // 50-99 were written already: skipped, no error
    // 140-149 already belongs to B, so this write stores 150-199.
    writeAs(std::nullopt, *raf, 140, 199, 'n');
    writeAs(C, *raf, 950, 1099, 'c');  // past the constraint: only 950-999 are writable

    EXPECT_EQ(raf->getRanges(A).toString(), "0-99");
    EXPECT_EQ(raf->getRanges(B).toString(), "100-149");
    EXPECT_EQ(raf->getRanges(C).toString(), "950-999");
    // The write of no source is stored and committed but attributed to nobody.
    EXPECT_EQ(raf->getCommittedBytes().intersect(RangeSet(Range(0, 999))).toString(), "0-199,950-999");
    // The union of the three writers stops at 149, although 150-199 is committed: that gap is the
    // write of no source.
    EXPECT_EQ(raf->getRanges(std::vector<std::string>{A, B, C}).toString(), "0-149,950-999");

    EXPECT_EQ(fileBytes(40, 20), (std::vector<uint8_t>(20, 'a')));  // the first write's values stay
    EXPECT_EQ(fileBytes(100, 40), filled(40, 'b'));
    EXPECT_EQ(fileBytes(150, 50), filled(50, 'n'));
    // The last stored byte is 999, which sets the length even though 200-949 was never written.
    EXPECT_EQ(file_->length(), 1000);  // nothing stored beyond the constraint
    EXPECT_FALSE(raf->isEverUnwritten());
}

TEST_F(RepairRafTest, WriteOutsideTheConstraintStoresAndRecordsNothing) {
    auto raf = make(nullptr, RangeSet(Range(100, 199)));
    // This write and the next end and start right beside the constraint, at 99 and 200, so an
    // off-by-one at either edge would store a byte.
    writeAs(A, *raf, 0, 99, 'a');
    writeAs(A, *raf, 200, 299, 'a');
    EXPECT_TRUE(raf->getRanges(A).isEmpty());
    EXPECT_EQ(file_->length(), 0);
    // The same 300 bytes in one write cross both edges: the first and last hundred are dropped and
    // the middle hundred kept.
    writeAs(A, *raf, 0, 299, 'a');
    EXPECT_EQ(raf->getRanges(A).toString(), "100-199");
}

TEST_F(RepairRafTest, InitiallyCommittedBytesAreNotWrittenAgain) {
    // These bytes count as written from the start although the data file is still empty. The write
    // therefore begins at 500, and the file grows to 1000 with nothing stored below that.
    auto committed = std::make_shared<RangeSet>(Range(0, 499));
    auto raf = make(committed);
    writeAs(A, *raf, 0, 999, 'a');
    EXPECT_EQ(raf->getRanges(A).toString(), "500-999");
    EXPECT_EQ(file_->length(), 1000);
    EXPECT_EQ(fileBytes(500, 1), filled(1, 'a'));
}

TEST_F(RepairRafTest, UrisAndRangesByIntersection) {
    auto raf = make();
    writeAs(A, *raf, 0, 99, 'a');
    writeAs(B, *raf, 100, 199, 'b');
    writeAs(C, *raf, 300, 399, 'c');

    struct Case {
        RangeSet query;
        std::vector<std::string> uris;
    };
    // The first query touches the last byte of A and the first of B, so one shared byte is enough
    // to name a writer. 200-299 lies between records and names nobody, as does the empty query.
    const Case cases[] = {
        {RangeSet(Range(99, 100)), {A, B}},
        {RangeSet(Range(0, 0)), {A}},
        {RangeSet(Range(200, 299)), {}},
        {RangeSet::parse("50,350"), {A, C}},
        {RangeSet(Range(int64_t{0}, true)), {A, B, C}},
        {RangeSet(), {}},
    };
    for (const Case& c : cases) {
        // Both lists are sorted before comparing, so the test does not depend on the order in
        // which writers are returned.
        std::vector<std::string> uris = raf->getUris(c.query);
        std::sort(uris.begin(), uris.end());
        std::vector<std::string> expected = c.uris;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(uris, expected) << c.query.toString();
    }
    EXPECT_TRUE(raf->getRanges("http://unknown/").isEmpty());
    EXPECT_TRUE(raf->getRanges(std::vector<std::string>{}).isEmpty());
    // An unknown URL in the list adds nothing and does not spoil the result for the known ones.
    EXPECT_EQ(raf->getRanges(std::vector<std::string>{C, "http://unknown/", A}).toString(), "0-99,300-399");
}

TEST_F(RepairRafTest, UnwriteRefusesBytesNotWrittenOrNotCommittedAndChangesNothing) {
    auto committed = std::make_shared<RangeSet>();
    auto raf = make(committed);
    writeAs(A, *raf, 0, 199, 'a');
    // The committed set is shared with its owner; bytes it takes back count
    // as written but not committed.
    committed->remove(Range(150, 159));

    // 190-199 was written and 200-209 was not. The message names just the offending part, but the
    // whole call is refused.
    EXPECT_EQ(messageOf([&] { raf->unwrite(Range(190, 209)); }), "Some bytes were never written :200-209");
    EXPECT_EQ(messageOf([&] { raf->unwrite(Range(100, 189)); }), "Some bytes were never committed :150-159");
    EXPECT_THROW(raf->unwrite(Range(100, 189)), platform::IllegalArgumentException);

    EXPECT_FALSE(raf->isEverUnwritten());
    // Had either refused call taken back its valid part, such as 190-199 or 100-149, this write
    // would store there and B would gain a record.
    writeAs(B, *raf, 0, 199, 'b');  // all written: nothing changes
    EXPECT_EQ(raf->getRanges(A).toString(), "0-199");
    EXPECT_TRUE(raf->getRanges(B).isEmpty());
    EXPECT_EQ(fileBytes(0, 1), filled(1, 'a'));
}

TEST_F(RepairRafTest, RewriteAfterUnwriteMovesTheBytesToTheNewWriter) {
    auto raf = make();
    writeAs(A, *raf, 0, 299, 'a');
    writeAs(C, *raf, 300, 399, 'c');
    // The range crosses two writers: 100-299 came from A and 300-349 from C.
    raf->unwrite(Range(100, 349));
    EXPECT_TRUE(raf->isEverUnwritten());
    EXPECT_FALSE(raf->isCommitted(Range(100, 100)));
    // The records stay until the bytes are written again.
    EXPECT_EQ(raf->getRanges(A).toString(), "0-299");

    writeAs(B, *raf, 50, 199, 'b');  // only 100-199 are unwritten
    EXPECT_EQ(raf->getRanges(A).toString(), "0-99,200-299");
    EXPECT_EQ(raf->getRanges(B).toString(), "100-199");
    // Bytes 99 and 100 sit on either side of the boundary: the first kept its old value, the
    // second was rewritten.
    EXPECT_EQ(fileBytes(99, 2), (std::vector<uint8_t>{'a', 'b'}));

    // 200-249 now holds new values but stays under A's name, since there is no new writer to move
    // the record to.
    writeAs(std::nullopt, *raf, 200, 249, 'n');  // a writer of no source takes nothing away
    EXPECT_EQ(raf->getRanges(A).toString(), "0-99,200-299");

    // 250-299 was already A's, so its record does not change there; 300-349 moves over from C,
    // which keeps 350-399.
    writeAs(A, *raf, 250, 349, 'a');
    EXPECT_EQ(raf->getRanges(A).toString(), "0-99,200-349");
    EXPECT_EQ(raf->getRanges(C).toString(), "350-399");
    EXPECT_TRUE(raf->isCommitted(Range(0, 399)));
}

TEST_F(RepairRafTest, ReaderOfUnwrittenBytesWaitsForTheRewrite) {
    auto raf = make();
    writeAs(A, *raf, 0, 99, 'a');
    // The file still holds the old values in 0-49, so a reader that failed to wait would return
    // 'a' and the final comparison would catch it.
    raf->unwrite(Range(0, 49));

    std::vector<uint8_t> got(10);
    Worker reader([&] { return raf->seekAndRead(10, got.data(), 0, 10); });
    // The rewrite must not start until the reader is blocked; otherwise the read could run after
    // it and succeed without ever waiting.
    ASSERT_TRUE(eventually([&] { return raf->getBlockedReadCount() == 1; }));
    EXPECT_TRUE(reader.isAlive());

    writeAs(B, *raf, 0, 49, 'b');
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(reader.result(), 10);
    EXPECT_EQ(got, filled(10, 'b'));
}

TEST_F(RepairRafTest, WriteThatFailsPartWayRecordsWhatWasStored) {
    // Built by hand to put the failing layer between the repair file and the data file. file_
    // stays null here, so fileBytes cannot be used in this test.
    auto base = std::make_shared<FileRaf>(dir_ / "data", "rw");
    auto raf = std::make_shared<RepairRaf>(std::make_shared<FailingAtRaf>(base, 200), nullptr,
                                           RangeSet(Range(0, 999)), &lookupWriter);
    // This write starts at 100 and passes the failing layer. In the next one, the run at 0 is
    // stored and the run at 200 throws.
    writeAs(A, *raf, 100, 199, 'a');  // splits the next write into 0-99 and 200-299
    {
        WritingAs as(B);
        const std::vector<uint8_t> bytes = filled(300, 'b');
        EXPECT_THROW(raf->seekAndWrite(0, bytes.data(), 0, 300), platform::IOException);
    }
    // The exception does not lose the record of the run that was stored before it, and 200-299 is
    // neither recorded nor committed.
    EXPECT_EQ(raf->getRanges(B).toString(), "0-99");
    EXPECT_EQ(raf->getCommittedBytes().intersect(RangeSet(Range(0, 999))).toString(), "0-199");
}

TEST_F(RepairRafTest, ZeroLengthWriteNeedsNoWriterAndRecordsNothing) {
    std::atomic<int> lookups{0};
    file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
    // A counting lookup replaces the usual one, so the test can see whether the writer was asked
    // for at all.
    auto raf = std::make_shared<RepairRaf>(file_, nullptr, RangeSet(Range(0, 9)), [&] {
        lookups.fetch_add(1);
        return std::optional<std::string>(A);
    });
    const uint8_t none = 0;
    raf->seekAndWrite(0, &none, 0, 0);
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_TRUE(raf->getUris(RangeSet(Range(int64_t{0}, true))).empty());
    // An empty lookup is refused at construction, before any write could need it.
    EXPECT_THROW(RepairRaf(file_, nullptr, RangeSet(), RepairRaf::WriterLookup()), platform::NullPointerException);
}

// A fetch job that writes one run of bytes and reports how the write ended.
class WritingJob : public URLSnarferThreadPool::URLSnarferRunnable {
public:
    // The URL goes to the base class alone; the job never tells the repair file who is writing.
    WritingJob(const std::string& url, std::shared_ptr<Raf> raf, int64_t pos, std::vector<uint8_t> bytes)
        : URLSnarferRunnable(platform::URL(url)), raf_(std::move(raf)), pos_(pos), bytes_(std::move(bytes)) {}
    // An empty value means success and a text means failure. The promise takes one value, so a job
    // can be run once.
    void run() override {
        try {
            raf_->seekAndWrite(pos_, bytes_.data(), 0, static_cast<int32_t>(bytes_.size()));
            done_.set_value(std::nullopt);
        } catch (const std::exception& e) {
            done_.set_value(std::string(e.what()));
        }
    }
    // May be called once per job, since a promise hands out a single future.
    std::future<std::optional<std::string>> outcome() { return done_.get_future(); }

private:
    std::shared_ptr<Raf> raf_;
    int64_t pos_;
    std::vector<uint8_t> bytes_;
    std::promise<std::optional<std::string>> done_;
};

TEST_F(RepairRafTest, FetchPoolWorkerWritesForTheUrlOfItsRequest) {
    file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
    // No lookup is passed, so the repair file uses its default way of finding the writer.
    auto raf = std::make_shared<RepairRaf>(file_, nullptr, RangeSet(Range(0, 199)));
    for (const auto& [url, pos] : {std::pair{A, int64_t{0}}, std::pair{B, int64_t{100}}}) {
        auto job = std::make_shared<WritingJob>(url, raf, pos, filled(100, 'w'));
        auto outcome = job->outcome();
        URLSnarferThreadPool::getDefault()->run(job);
        // The wait is bounded, and a timeout leaves the test before get(), which would block
        // forever on a job that never ran.
        ASSERT_EQ(outcome.wait_for(std::chrono::milliseconds(rafsupport::JOIN_MS)), std::future_status::ready);
        EXPECT_EQ(outcome.get(), std::nullopt);
    }
    // Recorded under the URL's external text form.
    EXPECT_EQ(raf->getRanges(platform::URL(A).toExternalForm()).toString(), "0-99");
    EXPECT_EQ(raf->getRanges(platform::URL(B).toExternalForm()).toString(), "100-199");
}

TEST_F(RepairRafTest, ThreadOutsideTheFetchPoolWritesForNoSource) {
    EXPECT_EQ(RepairRaf::fetchWorkerUrl(), std::nullopt);
    file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
    auto raf = std::make_shared<RepairRaf>(file_, nullptr, RangeSet(Range(0, 99)));
    // No WritingAs scope is opened, because this repair file does not use the injected lookup.
    write(*raf, 0, filled(100, 'x'));
    EXPECT_TRUE(raf->isCommitted(Range(0, 99)));
    // The bytes are committed like any others, yet no writer is listed for them.
    EXPECT_TRUE(raf->getUris(RangeSet(Range(0, 99))).empty());
}

}  // namespace
