// Committed-bytes files: readers that wait for commits, delivery of written
// bytes to waiting readers, the write checks, and the write-commit, write-once
// and constrained variants. Waiting readers run on worker threads joined with
// a bound.

#include "io/BlackHoleRaf.h"
#include "io/CommitRaf.h"
#include "io/ConstrainedRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/RafTestSupport.h"
#include "io/WriteCommitRaf.h"
#include "io/WriteOnceRaf.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "support/TempDir.h"
#include "support/TestText.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using io::CommitRaf;
using io::ConstrainedRaf;
using io::FileRaf;
using io::FilterRaf;
using io::Raf;
using io::WriteCommitRaf;
using io::WriteOnceRaf;
using rafsupport::eventually;
using rafsupport::Worker;
using util::Range;
using util::RangeSet;

namespace {

using testsupport::messageOf;
using testsupport::patternBytes;

// Counts the reads that reach the file.
class CountingRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    // Counts before forwarding. A blocked reader that was served at write time leaves the count at
    // zero, and that is how tests tell delivery from a file read.
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        reads.fetch_add(1);
        return FilterRaf::seekAndRead(pos, b, off, len);
    }
    // Atomic because reads arrive from worker threads while the test thread looks at the count.
    std::atomic<int> reads{0};
};

class CommitRafTest : public ::testing::Test {
protected:
    // Chain from top to bottom: commit layer, counter, file. Tests use the top for waiting reads
    // and file_ for looking underneath.
    void SetUp() override {
        file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
        counting_ = std::make_shared<CountingRaf>(file_);
        raf_ = std::make_shared<CommitRaf>(counting_);
    }

    // Takes the target as a parameter so that a test can also write through a decorator placed
    // above raf_.
    void write(Raf& raf, int64_t pos, const std::vector<uint8_t>& bytes) {
        raf.seekAndWrite(pos, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    }

    // Reads at the bottom of the chain, so it neither waits for commits nor adds to the read
    // count.
    std::vector<uint8_t> fileBytes(int64_t pos, int32_t len) {
        std::vector<uint8_t> b(static_cast<size_t>(len));
        file_->seekAndReadFully(pos, b.data(), 0, len);
        return b;
    }

    // Tests call this before they write. Without it the write could come before the reader has
    // registered, and the bytes would then be read from the file instead of being delivered.
    bool waitForBlockedReaders(int32_t n) {
        return eventually([&] { return raf_->getBlockedReadCount() == n; });
    }

    testsupport::TempDir dir_{"tandrix-commitraf"};
    std::shared_ptr<FileRaf> file_;
    std::shared_ptr<CountingRaf> counting_;
    std::shared_ptr<CommitRaf> raf_;
};

}  // namespace

TEST_F(CommitRafTest, BlockedReaderGetsTheWrittenBytesWithoutReadingTheFile) {
    std::vector<uint8_t> dest(100, 0);
    Worker reader([&] { return raf_->seekAndRead(10, dest.data(), 0, 100); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    const auto bytes = patternBytes(100);
    write(*raf_, 10, bytes);
    // dest[0] stands for file position 10, so the write at 10 fills the reader's array from its
    // start, while the reader is still blocked.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), dest) << "delivered at write time";
    EXPECT_TRUE(reader.isAlive()) << "a write alone wakes nobody";
    // Ranges include both ends: 10 to 109 is 100 bytes.
    raf_->commit(Range(10, 109));
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(100, reader.result());
    EXPECT_EQ(bytes, dest);
    EXPECT_EQ(0, counting_->reads.load()) << "no read of the file after the commit";
    EXPECT_EQ(0, raf_->getBlockedReadCount());
}

TEST_F(CommitRafTest, ReaderOfAPartlyDeliveredRangeGetsTheDeliveredRun) {
    std::vector<uint8_t> dest(100, 0);
    Worker reader([&] { return raf_->seekAndRead(0, dest.data(), 0, 100); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    write(*raf_, 0, patternBytes(30));
    // 60 bytes are now committed, but only the first 30 were copied into the waiting reader's
    // array. It returns those 30 rather than going to the file for the rest.
    raf_->commit(Range(0, 59));
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(30, reader.result()) << "only the delivered run; the rest needs another read";
    EXPECT_EQ(0, counting_->reads.load());
}

TEST_F(CommitRafTest, ReadsStopAtTheFirstCommittedRun) {
    write(*raf_, 0, patternBytes(200));
    raf_->commit(Range(0, 39));
    raf_->commit(Range(50, 199));
    uint8_t b[100];
    // Committed are 0-39 and 50-199. A read from 0 stops before the gap at 40, and one from 30
    // gets 30 to 39, which is 10 bytes. Neither waits for the gap to be filled.
    EXPECT_EQ(40, raf_->seekAndRead(0, b, 0, 100));
    EXPECT_EQ(10, raf_->seekAndRead(30, b, 0, 100)) << "committed position, then a gap";
    EXPECT_EQ(100, raf_->seekAndRead(60, b, 0, 100));
    EXPECT_EQ(patternBytes(200)[60], b[0]);
    // Position 500 is not committed, yet a request for zero bytes returns at once instead of
    // waiting.
    EXPECT_EQ(0, raf_->seekAndRead(500, b, 0, 0));
}

TEST_F(CommitRafTest, ReaderBeforeACommittedRunWaitsOnlyForTheGap) {
    write(*raf_, 0, patternBytes(200));
    raf_->commit(Range(50, 199));
    std::vector<uint8_t> dest(100, 0);
    Worker reader([&] { return raf_->seekAndRead(0, dest.data(), 0, 100); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    // Only 0-9 becomes readable, so the reader returns 10 bytes although 50-99 of its request was
    // committed from the start.
    raf_->commit(Range(0, 9));
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(10, reader.result());
    // The bytes were written before the reader arrived, so nothing was delivered to it and they
    // have to come from the file.
    EXPECT_EQ(patternBytes(200)[5], dest[5]);
}

TEST_F(CommitRafTest, CloseWakesEveryWaitingReader) {
    uint8_t a[10], b[10];
    Worker first([&] { return raf_->seekAndRead(0, a, 0, 10); });
    Worker second([&] { return raf_->seekAndRead(100, b, 0, 10); });
    // Both readers must be registered before the close, so that both are really woken rather than
    // refused on entry.
    ASSERT_TRUE(waitForBlockedReaders(2));
    raf_->close();
    ASSERT_TRUE(first.join());
    ASSERT_TRUE(second.join());
    EXPECT_EQ("RAF closed", first.errorMessage());
    EXPECT_EQ("RAF closed", second.errorMessage());
    // A read begun after the close fails with the same text as those that were waiting.
    EXPECT_EQ("RAF closed", messageOf([&] { raf_->seekAndRead(0, a, 0, 10); }));
    EXPECT_EQ(0, raf_->getBlockedReadCount());
}

TEST_F(CommitRafTest, StoredErrorWakesReadersAndFailsLaterWrites) {
    uint8_t a[10];
    Worker reader([&] { return raf_->seekAndRead(0, a, 0, 10); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    const auto stored = std::make_exception_ptr(platform::IOException("verification failed"));
    // Wakes the waiting reader with the stored error; later reads and writes fail because of it as
    // well.
    raf_->setException(stored);
    ASSERT_TRUE(reader.join());
    EXPECT_EQ("verification failed", reader.errorMessage());
    try {
        write(*raf_, 0, patternBytes(4));
        ADD_FAILURE() << "write went through";
    } catch (const platform::IOException& e) {
        EXPECT_EQ("verification failed", std::string(e.what()));
        // The writer gets an I/O error with the same text that carries the stored error as its
        // cause, so the origin is not lost.
        EXPECT_EQ(stored, e.getCause());
    }
    // Even a request for zero bytes fails: the stored error is checked before the shortcut for
    // empty reads.
    EXPECT_EQ("verification failed", messageOf([&] { raf_->seekAndRead(0, a, 0, 0); }));
    EXPECT_EQ(0, file_->length()) << "nothing written";
}

TEST_F(CommitRafTest, InterruptWakesTheReaderWithAnInterruptedIoError) {
    uint8_t a[10];
    Worker reader([&] { return raf_->seekAndRead(0, a, 0, 10); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    reader.interrupt();
    ASSERT_TRUE(reader.join());
    const std::exception_ptr e = reader.error();
    ASSERT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const platform::InterruptedIOException& x) {
        EXPECT_EQ("wait interrupted", std::string(x.what()));
    } catch (...) {
        ADD_FAILURE() << "not an interrupted-I/O error";
    }
    // The entry refers to the reader's array. If it stayed after the reader had gone, a later
    // write would copy into memory nobody waits on.
    EXPECT_EQ(0, raf_->getBlockedReadCount()) << "the blocked read is removed";
}

TEST_F(CommitRafTest, WaitReleasesTheLockHeldByADecoratorAbove) {
    // The reader enters through a decorator that already holds the chain's
    // lock; the writer must still get in while the reader waits.
    auto top = std::make_shared<FilterRaf>(raf_);
    uint8_t a[10] = {};
    Worker reader([&] {
        // Takes the lock once more outside the read, so it is held at more than one level when the
        // wait begins. The wait has to give up all levels; giving up one would keep the writer
        // out.
        platform::Synchronized outer(*top->getIoLock());
        return top->seekAndRead(0, a, 0, 10);
    });
    ASSERT_TRUE(waitForBlockedReaders(1));
    Worker writer([&] {
        write(*top, 0, patternBytes(10));
        raf_->commit(Range(0, 9));
        return 0;
    });
    // The bounded join turns a lock that was not released into a failed assertion instead of a
    // test that hangs.
    ASSERT_TRUE(writer.join());
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(10, reader.result());
    EXPECT_EQ(patternBytes(10)[3], a[3]);
}

TEST_F(CommitRafTest, WriteIntoCommittedBytesIsRefused) {
    const auto original = patternBytes(30);
    write(*raf_, 0, original);
    // Commits the single byte 15, in the middle of the range written next.
    raf_->commit(Range(15, 15));
    const auto other = patternBytes(10, 99);
    // The write is refused as a whole: bytes 10 to 14 and 16 to 19 are not committed, yet they
    // keep their old content too. The message names the range asked for, not the part in conflict.
    EXPECT_EQ("Illegal write attempt.  Parts of range already committed. :10-19",
              messageOf([&] { write(*raf_, 10, other); }));
    EXPECT_EQ(std::vector<uint8_t>(original.begin() + 10, original.begin() + 20), fileBytes(10, 10))
        << "file unchanged";
    // An empty write touches no byte, so it is accepted even at a committed position.
    raf_->seekAndWrite(15, other.data(), 0, 0);
    // Bytes 16 to 25 were written before but not committed, and such bytes may still be
    // overwritten.
    write(*raf_, 16, other);
    EXPECT_EQ(other, fileBytes(16, 10));
}

TEST_F(CommitRafTest, RefusedRequests) {
    uint8_t b[10];
    EXPECT_EQ("Unsupported operation", messageOf([&] { raf_->seekAndReadFully(0, b, 0, 10); }));
    // A length of -1 at position 0 would end at -2, below its own start, and the message speaks of
    // that range rather than of the length.
    EXPECT_EQ("min cannot be greater than max", messageOf([&] { raf_->seekAndRead(0, b, 0, -1); }));
    EXPECT_EQ("min cannot be greater than max", messageOf([&] { raf_->seekAndWrite(0, b, 0, -1); }));
    EXPECT_THROW(raf_->seekAndRead(0, b, 0, -1), platform::IllegalArgumentException);
    // The array arrives as a bare pointer, which carries no length, so the 0 in the text is not
    // the size of b.
    EXPECT_EQ("b.length=0,off=-1,len=5", messageOf([&] { raf_->seekAndRead(0, b, -1, 5); }));
    EXPECT_THROW(raf_->setException(nullptr), platform::NullPointerException);
}

TEST_F(CommitRafTest, CommittedSetQueries) {
    raf_->commit(RangeSet::parse("0-9,20-29"));
    EXPECT_TRUE(raf_->isCommitted(Range(0, 9)));
    // Both ends, 5 and 20, are committed, but 10 to 19 are not; the whole range has to be.
    EXPECT_FALSE(raf_->isCommitted(Range(5, 20)));
    EXPECT_TRUE(raf_->isCommitted(RangeSet::parse("2-3,25-29")));
    EXPECT_FALSE(raf_->isCommitted(RangeSet::parse("2-3,30")));
    // Changing the returned set must not commit anything, so adding 100 to it leaves the file's
    // own set as it was.
    RangeSet copy = raf_->getCommittedBytes();
    copy.add(100);
    EXPECT_EQ("0-9,20-29", raf_->getCommittedBytes().toString()) << "a copy";
}

TEST_F(CommitRafTest, SharedCommittedSetSeesEveryCommit) {
    auto shared = std::make_shared<RangeSet>();
    // The set passed in is used itself, not copied, so commits show up in it.
    auto raf = std::make_shared<CommitRaf>(std::make_shared<io::BlackHoleRaf>("rw"), shared);
    raf->commit(Range(0, 9));
    {
        // The set is changed under the chain's I/O lock, so whoever shares it takes that lock to
        // look at it.
        platform::Synchronized sync(*raf->getIoLock());
        EXPECT_EQ("0-9", shared->toString());
    }
    // Already sharing: the other set's bytes are added to ours.
    auto other = std::make_shared<RangeSet>(Range(20, 29));
    // Merges into the set already in use and leaves the argument as it was. Replacing the set
    // instead would cut off those who share the old one.
    raf->setCommittedBytes(other);
    EXPECT_EQ("0-9,20-29", shared->toString());
    EXPECT_EQ("20-29", other->toString());
    // Not sharing yet: the given set is adopted.
    auto own = std::make_shared<CommitRaf>(std::make_shared<io::BlackHoleRaf>("rw"));
    own->setCommittedBytes(shared);
    // Both files now use the same set, so a commit through either one shows in it.
    own->commit(Range(50, 59));
    EXPECT_EQ("0-9,20-29,50-59", shared->toString());
    // Passing the set already in use must change nothing; it is merged with itself at most.
    own->setCommittedBytes(shared);
    EXPECT_EQ("0-9,20-29,50-59", own->getCommittedBytes().toString());
}

TEST_F(CommitRafTest, SetCommittedBytesWakesReaders) {
    uint8_t a[10];
    write(*raf_, 0, patternBytes(10));
    Worker reader([&] { return raf_->seekAndRead(0, a, 0, 10); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    // The bytes were written before the reader came, so it is woken with nothing delivered and
    // reads them from the file.
    raf_->setCommittedBytes(std::make_shared<RangeSet>(Range(0, 99)));
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(10, reader.result()) << "delivered bytes plus nothing else: read from the file";
}

TEST_F(CommitRafTest, ChainBelowStaysChangeableUntilSetReadOnly) {
    uint8_t b[4] = {};
    write(*raf_, 0, patternBytes(4));
    raf_->commit(Range(0, 3));
    raf_->seekAndRead(0, b, 0, 4);
    // Built over a file of its own, which insertLink replaces: afterwards it sits between raf_ and
    // counting_.
    auto digest = std::make_shared<FilterRaf>(std::make_shared<io::BlackHoleRaf>("rw"));
    raf_->insertLink(digest);
    EXPECT_EQ(digest, raf_->getLink());
    EXPECT_EQ(counting_, digest->getLink());
    // Top and bottom still share one lock after the insertion. With two locks, a waiting reader
    // and a writer would no longer exclude each other.
    EXPECT_EQ(file_->getIoLock(), raf_->getIoLock());
    raf_->setReadOnly();
    // Once read-only, the links are fixed and the attempt to change one throws.
    EXPECT_THROW(raf_->changeLink(counting_), platform::UnsupportedOperationException);
}

TEST_F(CommitRafTest, SetReadOnlyWakesReadersWhoWaitOn) {
    // A plain commit file does not commit at setReadOnly: the woken reader
    // waits again.
    uint8_t a[10];
    Worker reader([&] { return raf_->seekAndRead(0, a, 0, 10); });
    ASSERT_TRUE(waitForBlockedReaders(1));
    raf_->setReadOnly();
    EXPECT_EQ("r", raf_->getMode());
    ASSERT_TRUE(waitForBlockedReaders(1));
    EXPECT_TRUE(reader.isAlive());
    // Nothing will commit these bytes any more, so closing is the only thing left in this test
    // that ends the wait and lets the worker be joined.
    raf_->close();
    ASSERT_TRUE(reader.join());
    EXPECT_EQ("RAF closed", reader.errorMessage());
}

TEST_F(CommitRafTest, ManyReadersAndAWriterAgreeOnTheBytes) {
    // Readers stream the whole file while a writer writes and commits blocks
    // out of order.
    constexpr int32_t SIZE = 64 * 1024, BLOCK = 4096;
    const auto content = patternBytes(SIZE, 3);
    std::vector<std::unique_ptr<Worker>> readers;
    // Sized before the workers start, and each worker writes only to its own vector, so the
    // results need no lock.
    std::vector<std::vector<uint8_t>> results(4, std::vector<uint8_t>(SIZE, 0));
    for (size_t r = 0; r < results.size(); ++r) {
        readers.push_back(std::make_unique<Worker>([&, r] {
            int32_t pos = 0;
            while (pos < SIZE) {
                // The four readers ask for 1000, 1333, 1666 and 1999 bytes. None of these divides
                // 4096, so requests cross block borders and short reads occur. The minimum keeps
                // the last request inside the array.
                const int32_t n = raf_->seekAndRead(pos, results[r].data(), pos, std::min(1000 + static_cast<int32_t>(r) * 333, SIZE - pos));
                // Ends the loop with a result that differs from SIZE, so the check below fails
                // instead of the reader spinning.
                if (n <= 0) return -1;
                pos += n;
            }
            return pos;
        }));
    }
    std::vector<int32_t> blocks(SIZE / BLOCK);
    std::iota(blocks.begin(), blocks.end(), 0);
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(42));
    Worker writer([&] {
        for (int32_t blk : blocks) {
            raf_->seekAndWrite(int64_t{blk} * BLOCK, content.data(), blk * BLOCK, BLOCK);
            // The range end is inclusive, hence the - 1: block 3 covers 12288 to 16383.
            raf_->commit(Range(int64_t{blk} * BLOCK, int64_t{blk} * BLOCK + BLOCK - 1));
        }
        return 0;
    });
    ASSERT_TRUE(writer.join());
    for (size_t r = 0; r < readers.size(); ++r) {
        SCOPED_TRACE(r);
        ASSERT_TRUE(readers[r]->join());
        EXPECT_EQ(SIZE, readers[r]->result());
        // Compared as a plain condition, so a mismatch does not print 64 KiB of values.
        EXPECT_TRUE(results[r] == content);
    }
}

TEST(WriteCommitRafTest, WrittenBytesAreReadableAtOnce) {
    testsupport::TempDir dir("tandrix-writecommit");
    auto raf = std::make_shared<WriteCommitRaf>(std::make_shared<FileRaf>(dir / "data", "rw"));
    const auto bytes = patternBytes(50);
    // No commit call follows: the write itself commits the bytes. That also makes them final, as
    // the refused write at 40 shows, which overlaps 40 to 49.
    raf->seekAndWrite(0, bytes.data(), 0, 50);
    EXPECT_EQ("0-49", raf->getCommittedBytes().toString());
    std::vector<uint8_t> b(50);
    EXPECT_EQ(50, raf->seekAndRead(0, b.data(), 0, 50));
    EXPECT_EQ(bytes, b);
    EXPECT_EQ("Illegal write attempt.  Parts of range already committed. :40-59",
              messageOf([&] { raf->seekAndWrite(40, bytes.data(), 0, 20); }));
}

TEST(WriteCommitRafTest, AfterSetReadOnlyNoReadWaits) {
    testsupport::TempDir dir("tandrix-writecommit");
    auto raf = std::make_shared<WriteCommitRaf>(std::make_shared<FileRaf>(dir / "data", "rw"));
    const auto bytes = patternBytes(50);
    raf->seekAndWrite(0, bytes.data(), 0, 50);
    uint8_t b[10];
    // Position 60 lies past the 50 bytes written, so it is not committed and the reader waits.
    Worker reader([&] { return raf->seekAndRead(60, b, 0, 10); });
    ASSERT_TRUE(eventually([&] { return raf->getBlockedReadCount() == 1; }));
    // Unlike the plain commit file, this one stops making readers wait once read-only. The woken
    // reader asks the file and gets -1.
    raf->setReadOnly();
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(-1, reader.result()) << "past the end: the file's answer";
    EXPECT_EQ(-1, raf->seekAndRead(1000, b, 0, 10));
    EXPECT_EQ(10, raf->seekAndRead(40, b, 0, 10));
}

TEST(WriteOnceRafTest, BytesAreWrittenOnce) {
    testsupport::TempDir dir("tandrix-writeonce");
    auto file = std::make_shared<FileRaf>(dir / "data", "rw");
    auto raf = std::make_shared<WriteOnceRaf>(file);
    const auto first = patternBytes(100, 1), second = patternBytes(100, 2);
    raf->seekAndWrite(0, first.data(), 0, 100);
    // Overlaps the first write in 50 to 99. That part is skipped without an error, and only 100 to
    // 149 is written, taken from second[50] onwards.
    raf->seekAndWrite(50, second.data(), 0, 100);
    std::vector<uint8_t> b(150);
    file->seekAndReadFully(0, b.data(), 0, 150);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), b.begin())) << "bytes 50-99 keep the first write";
    EXPECT_TRUE(std::equal(second.begin() + 50, second.end(), b.begin() + 100));
    EXPECT_EQ("0-149", raf->getCommittedBytes().toString());
    raf->seekAndWrite(20, second.data(), 0, 30);  // all written already: silently skipped
    raf->seekAndWrite(20, second.data(), 0, 0);
    // Skipping covers bytes already written, not bad arguments: a negative length is still
    // refused.
    EXPECT_EQ("min cannot be greater than max", messageOf([&] { raf->seekAndWrite(0, first.data(), 0, -2); }));
}

TEST(WriteOnceRafTest, StartsWithTheGivenBytesWritten) {
    testsupport::TempDir dir("tandrix-writeonce");
    auto file = std::make_shared<FileRaf>(dir / "data", "rw");
    // Bytes 10 to 19 count as written although the file is empty.
    auto raf = std::make_shared<WriteOnceRaf>(file, std::make_shared<RangeSet>(Range(10, 19)));
    const auto bytes = patternBytes(30, 5);
    // Goes out as two pieces, 0 to 9 and 20 to 29, each from its matching place in the source
    // array. The hole between them reads as zeros.
    raf->seekAndWrite(0, bytes.data(), 0, 30);
    EXPECT_EQ("0-29", raf->getCommittedBytes().toString());
    std::vector<uint8_t> b(30);
    file->seekAndReadFully(0, b.data(), 0, 30);
    EXPECT_EQ(0, b[15]) << "the given bytes are not written again";
    EXPECT_EQ(bytes[25], b[25]);
}

TEST(ConstrainedRafTest, OnlyTheWritableBytesAreWritten) {
    testsupport::TempDir dir("tandrix-constrained");
    auto file = std::make_shared<FileRaf>(dir / "data", "rw");
    auto raf = std::make_shared<ConstrainedRaf>(file, nullptr, RangeSet(Range(100, 199)));
    // Everything outside the writable range counts as committed, without limit on either side: up
    // to 99, and from 200 on.
    EXPECT_EQ("(-99,200-)", raf->getCommittedBytes().toString());
    const auto bytes = patternBytes(300, 9);
    raf->seekAndWrite(0, bytes.data(), 0, 300);
    // Of the 300 bytes only 100 to 199 reach the file, so it ends at 200 and bytes 0 to 99 are a
    // hole of zeros.
    EXPECT_EQ(200, file->length());
    std::vector<uint8_t> b(200);
    file->seekAndReadFully(0, b.data(), 0, 200);
    EXPECT_EQ(0, b[50]);
    EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.begin() + 200, b.begin() + 100));
    uint8_t small[50];
    EXPECT_EQ(50, raf->seekAndRead(0, small, 0, 50)) << "outside the writable bytes nothing waits";
}

TEST(ConstrainedRafTest, CommitAllCommitsWhatIsLeftAndWakesReaders) {
    // Already committed are the bytes outside 100-199 and also 100-109, so 110-199 is what remains
    // to be written.
    auto raf = std::make_shared<ConstrainedRaf>(std::make_shared<io::BlackHoleRaf>("rw"),
                                                std::make_shared<RangeSet>(Range(100, 109)), RangeSet(Range(100, 199)));
    uint8_t b[10];
    Worker reader([&] { return raf->seekAndRead(150, b, 0, 10); });
    ASSERT_TRUE(eventually([&] { return raf->getBlockedReadCount() == 1; }));
    // The range overlaps bytes committed before, which is allowed here. Adding it closes 110-199,
    // and the set then covers all positions.
    raf->commitAll(Range(0, 999));
    ASSERT_TRUE(reader.join());
    EXPECT_TRUE(raf->isCommitted(Range(0, 999)));
    EXPECT_EQ("(-)", raf->getCommittedBytes().toString());
    // Now nothing is unwritten: writes are skipped, the file stays empty.
    raf->seekAndWrite(150, b, 0, 10);
    EXPECT_EQ(0, raf->length());
    // Nothing was written before the commit, so the woken reader had no delivered bytes and got
    // the empty file's answer.
    EXPECT_EQ(-1, reader.result());
}
