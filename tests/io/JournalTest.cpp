// Journals of written ranges: what the file on disk holds and when "bytes"
// is refreshed, reading a journal back after a restart, the journal's life
// along the data file's (moves, completion, deletion, close), and the checks
// on the outside name a journal file is made from.

#include "io/AntiHoleRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/Journal.h"
#include "io/JournalingRaf.h"
#include "io/LazyRenameRaf.h"
#include "io/RafTestSupport.h"
#include "io/TempRaf.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "util/AsyncPersistentProps.h"
#include "util/FileUtil.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using io::FileRaf;
using io::Journal;
using io::JournalingRaf;
using util::AsyncPersistentProps;
using util::Range;
using util::RangeSet;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries of a journal file as a reader of the format sees them.
AsyncPersistentProps::Table entriesOf(const fs::path& p) {
    AsyncPersistentProps::Table table;
    AsyncPersistentProps::parse(contentOf(p), table);
    return table;
}

class JournalTest : public ::testing::Test {
protected:
    std::shared_ptr<Journal> newJournal(const std::string& name = "j.prop",
                                        int64_t rewriteInterval = Journal::DEFAULT_REWRITE_INTERVAL) {
        return std::make_shared<Journal>(dir_ / name, [this] { return now_.load(); }, rewriteInterval);
    }
    std::shared_ptr<JournalingRaf> newChain(std::shared_ptr<Journal> journal) {
        file_ = std::make_shared<FileRaf>(data_, "rw");
        return std::make_shared<JournalingRaf>(file_, std::move(journal));
    }
    static void write(io::Raf& raf, int64_t pos, int32_t len) {
        std::vector<uint8_t> b(static_cast<size_t>(len), 0x5a);
        raf.seekAndWrite(pos, b.data(), 0, len);
    }

    testsupport::TempDir home_;
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    testsupport::TempDir dir_;
    fs::path data_ = dir_ / "data.bin";
    std::shared_ptr<FileRaf> file_;
    std::atomic<int64_t> now_{1'700'000'000'000};
};

TEST_F(JournalTest, RecordsMergedRangesAndReadsThemBackAfterARestart) {
    {
        auto raf = newChain(newJournal());
        write(*raf, 0, 100);
        write(*raf, 100, 100);
        EXPECT_EQ(RangeSet::parse("0-199"), raf->getJournal()->getByteRanges());
        EXPECT_EQ(1, raf->getJournal()->getByteRanges().getRangeCount());
        raf->close();  // data kept, not complete: the journal stays
    }
    const auto entries = entriesOf(dir_ / "j.prop");
    EXPECT_EQ("0-199", entries.at("bytes"));
    EXPECT_EQ(fs::absolute(data_).string(), entries.at("file"));
    EXPECT_EQ('#', contentOf(dir_ / "j.prop").front());

    auto again = newJournal();
    EXPECT_EQ(RangeSet::parse("0-199"), again->getByteRanges());
    EXPECT_EQ(fs::absolute(data_), *again->getTargetFile());
}

TEST_F(JournalTest, RendersSinglePositionsAsOneNumber) {
    auto journal = newJournal();
    journal->addByteRange(Range(7, 7));
    journal->addByteRange(Range(10, 12));
    journal->flushWritten();
    EXPECT_EQ("7,10-12", *journal->getProperty("bytes"));
}

TEST_F(JournalTest, RefreshesBytesOncePerSecondOfWriting) {
    auto journal = newJournal();
    // Fresh (last refresh at 0): the first write refreshes.
    journal->addByteRange(Range(0, 9));
    EXPECT_EQ("0-9", *journal->getProperty("bytes"));

    struct Step {
        int64_t advance;  // ms since the previous step
        int64_t pos;
        std::string expected;
    };
    const Step steps[] = {
        {1000, 10, "0-9"},    // exactly 1000 ms after the refresh: not yet
        {1, 20, "0-29"},      // 1001 ms: refreshed
        {-5000, 30, "0-29"},  // clock set back: nothing
        {5000, 40, "0-29"},   // back at the last refresh time: still nothing
        {1000, 50, "0-29"},   // 1000 past it
        {1, 60, "0-69"},      // 1001 past it
    };
    for (const Step& s : steps) {
        now_ += s.advance;
        journal->addByteRange(Range(s.pos, s.pos + 9));
        EXPECT_EQ(s.expected, *journal->getProperty("bytes")) << "write at " << s.pos;
    }
}

TEST_F(JournalTest, OpenedJournalIsEmptiedAndWaitsASecond) {
    const fs::path file = Journal::getJournalFile("content-hash_1");
    EXPECT_EQ(*util::FileUtil::getBelmoorDir() / "tmp" / "content-hash_1.prop", file);
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file);
        out << "#old\nbytes=0-99\nfile=/old/place\nother=x\n";
    }
    auto journal = Journal::openEmpty("content-hash_1", [this] { return now_.load(); });
    EXPECT_TRUE(journal->getByteRanges().isEmpty());
    EXPECT_FALSE(journal->getTargetFile());
    const auto entries = entriesOf(file);
    EXPECT_EQ(1u, entries.size());
    EXPECT_EQ("", entries.at("bytes"));
    // Refreshed by the opening: a write within the second does not refresh.
    now_ += 1000;
    journal->addByteRange(Range(0, 9));
    EXPECT_EQ("", *journal->getProperty("bytes"));
    journal->close();
}

TEST_F(JournalTest, OutsideNamesCannotShapeThePath) {
    const std::vector<std::string> refused = {"a/b", "../etc", "..", "x..y", "a\\b", "/abs", ""};
    for (const std::string& bad : refused) {
        try {
            Journal::getJournalFile(bad);
            FAIL() << "accepted " << bad;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ("Illegal journal name: " + bad, e.what());
        }
        EXPECT_THROW(Journal::openEmpty(bad), platform::IllegalArgumentException);
    }
    const fs::path tmp = *util::FileUtil::getBelmoorDir() / "tmp";
    const fs::path ok = Journal::getJournalFile("urn.sha1.ABCDEF");
    EXPECT_EQ(tmp, ok.parent_path());
    EXPECT_EQ("urn.sha1.ABCDEF.prop", ok.filename());
}

TEST_F(JournalTest, CompletionDeletesTheJournal) {
    auto journal = newJournal();
    auto raf = newChain(journal);
    write(*raf, 0, 10);
    raf->setReadOnly();
    EXPECT_FALSE(fs::exists(dir_ / "j.prop"));
    EXPECT_FALSE(raf->getJournal());
    // Nothing journals any more; repeating does nothing beyond the link.
    raf->setReadOnly();
    raf->renameTo(dir_ / "moved.bin");
    raf->close();
    EXPECT_FALSE(fs::exists(dir_ / "j.prop"));
    EXPECT_TRUE(fs::exists(dir_ / "moved.bin"));
}

TEST_F(JournalTest, DeleteOnCloseDeletesTheJournal) {
    auto raf = newChain(newJournal());
    write(*raf, 0, 10);
    raf->deleteOnClose();
    EXPECT_FALSE(fs::exists(dir_ / "j.prop"));
    raf->close();
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(JournalTest, RenameWritesTheNewPathAtOnce) {
    auto raf = newChain(newJournal());
    write(*raf, 0, 10);
    const fs::path dest = dir_ / "elsewhere.bin";
    raf->renameTo(dest);
    const auto entries = entriesOf(dir_ / "j.prop");
    EXPECT_EQ(fs::absolute(dest).string(), entries.at("file"));
    EXPECT_EQ("0-9", entries.at("bytes"));
    raf->close();
}

TEST_F(JournalTest, LoadsOddEntries) {
    struct Case {
        const char* text;
        std::string bytes;
        bool hasFile;
    };
    const Case cases[] = {
        {"#x\nbytes=\nfile=/a\n", "", true},
        {"#x\nbytes=0-9,oops\nfile=/a\n", "", true},  // corrupt: logged, empty
        {"#x\nbytes=5-3\n", "", false},
        {"#x\nbytes=1-2,4\n", "1-2,4", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = "odd" + std::to_string(n++) + ".prop";
        dir_.write(name, c.text);
        auto journal = newJournal(name);
        EXPECT_EQ(c.bytes, journal->getByteRanges().toString());
        EXPECT_EQ(c.hasFile, journal->getTargetFile().has_value());
    }
}

TEST_F(JournalTest, AwkwardPathsSurviveTheFile) {
    const fs::path odd = "/a dir/C:\\x\\ y=z#!/ lead";
    {
        auto journal = newJournal();
        journal->setTargetFile(odd);
        journal->close();
    }
    EXPECT_EQ(odd, *newJournal()->getTargetFile());
}

TEST_F(JournalTest, RefusesReadOnlyFilesAndRecordsNoEmptyWrites) {
    auto readOnly = std::make_shared<FileRaf>(data_, "rw");
    readOnly->setReadOnly();
    try {
        JournalingRaf raf(readOnly, newJournal());
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("Can't create a journal for a read-only file.", e.what());
    }

    auto raf = newChain(newJournal("second.prop"));
    uint8_t b[1] = {};
    raf->seekAndWrite(50, b, 0, 0);
    EXPECT_TRUE(raf->getJournal()->getByteRanges().isEmpty());
    raf->close();
}

TEST_F(JournalTest, JournalFollowsTheDefaultChain) {
    auto journal = Journal::openEmpty("abc123");
    const fs::path journalFile = journal->getFile();
    const fs::path temp = util::FileUtil::createTempFile(std::nullopt);
    auto journaling = std::make_shared<JournalingRaf>(std::make_shared<FileRaf>(temp, "rw"), journal);
    auto chain = std::make_shared<io::AntiHoleRaf>(
        std::make_shared<io::TempRaf>(std::make_shared<io::LazyRenameRaf>(journaling), io::TempRaf::KEEP_IF_RENAMED),
        524288);
    fs::create_directories(dir_ / "dl");
    const fs::path dest = dir_ / "dl" / "file.iso";

    std::vector<uint8_t> b(100, 1);
    chain->seekAndWrite(0, b.data(), 0, 100);
    chain->renameTo(dest);
    const fs::path parked = fs::path(entriesOf(journalFile).at("file"));
    EXPECT_EQ(dest.parent_path(), parked.parent_path());
    EXPECT_NE(dest, parked);
    EXPECT_TRUE(fs::exists(parked));
    chain->seekAndWrite(100, b.data(), 0, 100);
    chain->setReadOnly();
    EXPECT_FALSE(fs::exists(journalFile));
    chain->close();
    EXPECT_EQ(200u, fs::file_size(dest));
}

TEST_F(JournalTest, IncompleteKeptFileLeavesItsJournal) {
    auto journal = Journal::openEmpty("keep-me");
    const fs::path journalFile = journal->getFile();
    auto journaling = std::make_shared<JournalingRaf>(std::make_shared<FileRaf>(data_, "rw"), journal);
    auto chain = std::make_shared<io::TempRaf>(std::make_shared<io::LazyRenameRaf>(journaling),
                                               io::TempRaf::KEEP_IF_RENAMED);
    write(*chain, 0, 300);
    chain->renameTo(dir_ / "partial.bin");
    write(*chain, 1000, 5);
    chain->close();
    const auto entries = entriesOf(journalFile);
    EXPECT_EQ("0-299,1000-1004", entries.at("bytes"));
    EXPECT_TRUE(fs::exists(fs::path(entries.at("file"))));
}

TEST_F(JournalTest, FailedWriterSurfacesOnChangesButNotOnCompletion) {
    auto journal = newJournal("j.prop", 0);
    // The table's temporary file name is taken by a directory, so every
    // rewrite of the journal fails, whoever runs the process. Made before
    // the first change, so the writer never has a rewrite under way here.
    fs::create_directory(dir_ / "j.prop.tmp");
    auto raf = newChain(journal);  // targeting the journal is its first change
    ASSERT_TRUE(rafsupport::eventually([&] {
        try {
            journal->flushWritten();
            return false;
        } catch (const platform::IllegalStateException&) {
            return true;
        }
    }));

    // A write due for a refresh fails after its bytes reached the file.
    now_ += 2000;
    uint8_t b[10] = {9, 9, 9};
    EXPECT_THROW(raf->seekAndWrite(0, b, 0, 10), platform::IllegalStateException);
    EXPECT_EQ(10, file_->length());
    const fs::path dest = dir_ / "moved.bin";
    EXPECT_THROW(raf->renameTo(dest), platform::IllegalStateException);
    EXPECT_EQ(dest, *raf->getFile());

    // Completion still succeeds and removes the stale journal.
    raf->setReadOnly();
    EXPECT_EQ("r", raf->getMode());
    EXPECT_FALSE(raf->getJournal());
    EXPECT_FALSE(fs::exists(dir_ / "j.prop"));
    raf->close();
}

TEST_F(JournalTest, FailedRewritesReachTheCallerAfterTheDataFile) {
    // The writer waits an hour between rewrites: only the synchronous ones run.
    auto raf = newChain(newJournal("j.prop", 3600 * 1000));
    write(*raf, 0, 10);
    fs::create_directory(dir_ / "j.prop.tmp");
    const fs::path dest = dir_ / "moved.bin";
    EXPECT_THROW(raf->renameTo(dest), platform::IOException);
    EXPECT_EQ(dest, *raf->getFile());
    EXPECT_THROW(raf->close(), platform::IOException);
    EXPECT_TRUE(file_->isClosed());
}

// A data file whose close fails (after it has closed).
class FailingCloseRaf : public io::FilterRaf {
public:
    using FilterRaf::FilterRaf;
    void close() override {
        FilterRaf::close();
        throw platform::IOException("Input/output error");
    }
};

// A data file that fails to close still gets its journal closed: the final
// ranges are on disk, the journal takes no more changes and its writer has
// stopped; the data file's error is what the caller sees.
TEST_F(JournalTest, CloseClosesTheJournalAlsoWhenTheDataFileFailsToClose) {
    // The writer waits an hour: only the close can write the last ranges.
    auto journal = newJournal("j.prop", 3600 * 1000);
    file_ = std::make_shared<FileRaf>(data_, "rw");
    auto raf = std::make_shared<JournalingRaf>(std::make_shared<FailingCloseRaf>(file_), journal);
    write(*raf, 0, 10);
    std::string raised;
    try {
        raf->close();
    } catch (const platform::IOException& e) {
        raised = e.what();
    }
    EXPECT_EQ("Input/output error", raised);
    EXPECT_TRUE(file_->isClosed());
    EXPECT_EQ("0-9", entriesOf(dir_ / "j.prop").at("bytes"));
    EXPECT_THROW(journal->setProperty("k", "v"), platform::IllegalStateException);
}

// A journal whose last rewrite fails while it is deleted is reported through
// the log, not on the process's error output, and still goes.
TEST_F(JournalTest, AFailedCloseOfADeletedJournalIsLogged) {
    auto journal = newJournal("j.prop", 3600 * 1000);
    auto raf = newChain(journal);
    write(*raf, 0, 10);
    fs::create_directory(dir_ / "j.prop.tmp");  // every rewrite now fails
    testsupport::LogCapture warnings("com.ravazivadazizod.io.JournalingRaf");
    // The console appender writes to the error output too; keep this
    // logger's lines from it, so that only direct writes would show.
    const auto logger = platform::Logging::getLogger("com.ravazivadazizod.io.JournalingRaf");
    logger->setAdditivity(false);
    ::testing::internal::CaptureStderr();
    raf->deleteOnClose();
    const std::string errorOutput = ::testing::internal::GetCapturedStderr();
    logger->setAdditivity(true);
    EXPECT_EQ("", errorOutput);
    const auto lines = warnings.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("Could not close journal " + (dir_ / "j.prop").string() + ": ", 0)) << lines[0];
    EXPECT_FALSE(raf->getJournal());
    EXPECT_FALSE(fs::exists(dir_ / "j.prop"));
    raf->close();
}

}  // namespace
