/*
 * Runs a RafManagerImpl with room for two files and checks when each underlying file is closed,
 * which bytes are committed and what ends up on disk. The tests work through the shared handles
 * that the manager gives out, while a recording factory keeps the files beneath them within reach.
 * A file leaves the manager by the bound, by removal, by replacement or at shutdown, but stays
 * open while a handle to it lives. Tests that compare disk content shut the manager down first and
 * read the file afterwards.
 */
#include "durovoveziz/RafManagerImpl.h"

#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/WriteOnceCommitRaf.h"
#include "io/AntiHoleRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/RafTestSupport.h"
#include "kelvra/RepairRaf.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "store/FileEntryFactory.h"
#include "store/FileEntryImpl.h"
#include "store/SimpleFileEntryFactory.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace durovoveziz {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::LogCapture;
using util::Range;
using util::RangeSet;

constexpr const char* MANAGER_LOGGER = "com.ravazivadazizod.durovoveziz.RafManagerImpl";

// A file whose close fails, once asked to.
class FailingCloseRaf : public io::FilterRaf {
public:
    using io::FilterRaf::FilterRaf;
    // The real close runs before the throw, so the file is released and just the report of it
    // fails.
    void close() override {
        io::FilterRaf::close();
        throw platform::IOException("close failed");
    }
};

// Makes plain read-write files and keeps each, so that tests can see
// whether the manager closed it.
class RecordingFactory : public store::FileEntryFactory {
public:
    std::shared_ptr<store::FileEntry> createFileEntry(const fs::path& file, RangeSet available, int64_t size) override {
        return std::make_shared<store::FileEntryImpl>(file, std::move(available), size);
    }
    // Records each file under its bare file name, not under the manager's key. Making the same
    // name again replaces the record, so a test that needs the older file must fetch it before
    // that.
    std::shared_ptr<io::Raf> createRaf(const fs::path& file, const RangeSet&, int64_t) override {
        std::shared_ptr<io::Raf> raf;
        if (heldReads) {
            // The cache's own layers over a file whose reads a test can hold.
            auto held = std::make_shared<rafsupport::HeldReadFileRaf>(file, "rw", true);
            raf = std::make_shared<io::AntiHoleRaf>(held, store::SimpleFileEntryFactory::MAX_BUFFER_SIZE);
            // This guard ends with the branch. The mutex is not recursive, so the lock taken
            // further down would otherwise deadlock.
            std::lock_guard<std::mutex> g(lock_);
            held_[file.filename().string()] = held;
        } else {
            raf = std::make_shared<io::FileRaf>(file, "rw");
        }
        if (failNextClose) {
            // Clearing the flag limits the failure to one file, and wrapping last puts the failing
            // layer outermost, where a close from above meets it first.
            failNextClose = false;
            raf = std::make_shared<FailingCloseRaf>(raf);
        }
        std::lock_guard<std::mutex> g(lock_);
        made_[file.filename().string()] = raf;
        return raf;
    }
    // A name that was not made throws std::out_of_range from at, which fails the test instead of
    // handing back null.
    std::shared_ptr<io::Raf> made(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        return made_.at(name);
    }
    std::shared_ptr<rafsupport::HeldReadFileRaf> held(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        return held_.at(name);
    }
    // Both switches act when a file is made, so a test sets them before the create they are meant
    // for.
    bool failNextClose = false;
    bool heldReads = false;

private:
    std::mutex lock_;
    // As a second owner of each recorded file this map keeps it from being destroyed. A closed
    // state seen through made therefore comes from a real close call and not from a destructor.
    std::map<std::string, std::shared_ptr<io::Raf>> made_;
    std::map<std::string, std::shared_ptr<rafsupport::HeldReadFileRaf>> held_;
};

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(io::Raf& raf, int64_t pos, const std::string& s) {
    raf.seekAndWrite(pos, reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()));
}

class RafManagerImplTest : public ::testing::Test {
protected:
    // The key doubles as the file name under the test directory. By default nothing is committed
    // beforehand and the length is -1, for unknown.
    std::shared_ptr<io::CommitRaf> create(const std::string& key, std::shared_ptr<RangeSet> committed = nullptr,
                                          int64_t length = -1) {
        return manager_->createSharedRaf(key, dir_ / key, std::move(committed), length);
    }

    // Members are destroyed in reverse order, so the manager goes first and the directory last,
    // after the files in it. The factory has to stand before the manager, whose initializer uses
    // it.
    testsupport::TempDir dir_;
    std::shared_ptr<RecordingFactory> factory_ = std::make_shared<RecordingFactory>();
    std::shared_ptr<RafManagerImpl> manager_ = std::make_shared<RafManagerImpl>(2, factory_);
};

TEST_F(RafManagerImplTest, UnknownKeysAndBadSettings) {
    EXPECT_FALSE(manager_->getSharedRaf("nothing"));
    // Removing a key that was not there must pass quietly. A bound of zero, on the other hand, is
    // refused by the constructor.
    manager_->removeSharedRaf("nothing");
    EXPECT_THROW(RafManagerImpl(0, factory_), platform::IllegalArgumentException);
}

// With the bound at 2: a, b, a, c closes b (read-only first), keeps a.
TEST_F(RafManagerImplTest, TheLeastRecentlyUsedUnusedFileIsClosed) {
    // The returned handles are dropped at once, so a and b are held by the manager alone and are
    // free to be closed.
    create("a");
    create("b");
    // The lookup counts as a use. It makes b the oldest, so the third file pushes out b and not a,
    // although a was created first.
    ASSERT_TRUE(manager_->getSharedRaf("a"));
    create("c");
    EXPECT_EQ(manager_->size(), 2u);
    EXPECT_FALSE(manager_->getSharedRaf("b"));
    EXPECT_TRUE(factory_->made("b")->isClosed());
    // The mode still shows r after the close, which proves that the file was turned read-only on
    // its way out.
    EXPECT_EQ(factory_->made("b")->getMode(), "r");
    EXPECT_FALSE(factory_->made("a")->isClosed());
    EXPECT_FALSE(factory_->made("c")->isClosed());
    manager_->shutdown();
    EXPECT_TRUE(factory_->made("a")->isClosed());
    EXPECT_TRUE(factory_->made("c")->isClosed());
    EXPECT_EQ(manager_->size(), 0u);
}

// A file that a stream of a RafFileEntry reads is never closed under it by
// the bound; it closes when the last of its users lets go. Before, b was
// closed at once and the reader got "RAF closed".
TEST_F(RafManagerImplTest, AFileInUseIsClosedOnlyWhenItsLastUserGoes) {
    create("a");
    auto handle = create("b", std::make_shared<RangeSet>(Range(int64_t{0}, int64_t{9})), 10);
    // Written straight into the factory's file. The range 0-9 is already committed, and the
    // write-once layer above would drop these bytes.
    write(*factory_->made("b"), 0, "0123456789");
    auto entry = std::make_shared<RafFileEntry>(
        std::make_shared<store::FileEntryImpl>(dir_ / "b", RangeSet(Range(int64_t{0}, int64_t{9})), 10), handle);
    // From here on the entry, and the stream opened from it, are what keeps b in use.
    handle.reset();
    auto stream = entry->openStream();
    uint8_t buf[4];
    ASSERT_EQ(stream->read(buf, 0, 4), 4);

    ASSERT_TRUE(manager_->getSharedRaf("a"));
    create("c");
    // The manager has forgotten b, so a new lookup finds nothing, while the open stream goes on
    // reading the same file.
    EXPECT_FALSE(manager_->getSharedRaf("b"));
    EXPECT_FALSE(factory_->made("b")->isClosed());
    // The first read took 0123, so this one continues at position 4.
    ASSERT_EQ(stream->read(buf, 0, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "4567");

    stream->close();
    stream.reset();
    // Closing the stream is not enough, because the entry still holds a handle.
    EXPECT_FALSE(factory_->made("b")->isClosed());
    entry.reset();
    EXPECT_TRUE(factory_->made("b")->isClosed());
    EXPECT_EQ(factory_->made("b")->getMode(), "r");
    manager_->shutdown();
}

TEST_F(RafManagerImplTest, ReplacingAKeyEvictsNothingAndKeepsTheOldHandleOpen) {
    auto first = create("a");
    create("b");
    // Fetched before the second create, which overwrites the factory's record for this name.
    auto firstFile = factory_->made("a");
    // Both places are taken, but the new file takes over the place of the old one, so the size
    // stays 2 and b is not pushed out.
    auto second = create("a");
    EXPECT_EQ(manager_->size(), 2u);
    EXPECT_FALSE(factory_->made("b")->isClosed());
    EXPECT_FALSE(firstFile->isClosed());
    write(*first, 0, "x");
    // The manager no longer holds the replaced file, so its last handle closes it.
    first.reset();
    EXPECT_TRUE(firstFile->isClosed());
    manager_->shutdown();
}

TEST_F(RafManagerImplTest, UsersCannotCloseTheHandle) {
    LogCapture info(MANAGER_LOGGER, log4cxx::Level::INFO_INT);
    auto logger = platform::Logging::getLogger(MANAGER_LOGGER);
    const auto previous = logger->getLevel();
    // The lines looked for are informational and need this level. The previous level is put back
    // below so that other tests are not affected.
    logger->setLevel(log4cxx::Level::getInfo());
    auto handle = create("one");
    create("two");
    // On a shared handle close is logged and setReadOnly has no effect. The write that follows
    // would throw if either had reached the file.
    handle->close();
    handle->setReadOnly();
    write(*handle, 0, "still writable");
    EXPECT_FALSE(handle->isClosed());
    // Creating an existing file logs nothing about it.
    auto again = manager_->createSharedRaf("again", dir_ / "one", nullptr, -1);
    logger->setLevel(previous);
    int creating = 0;
    bool closeLine = false;
    for (const auto& l : info.lines()) {
        if (l.rfind("Creating ", 0) == 0 && l.find(" as a sparse Raf.") != std::string::npos) ++creating;
        if (l == "close() - one") closeLine = true;
    }
    // One line each for one and two. The third create names the existing file one and adds none.
    EXPECT_EQ(creating, 2);
    EXPECT_TRUE(closeLine);
    manager_->shutdown();
}

TEST_F(RafManagerImplTest, MissingDirectoriesAreMade) {
    auto handle = manager_->createSharedRaf("x", dir_ / "d1" / "d2" / "f.dat", nullptr, -1);
    write(*handle, 0, "ok");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "d1" / "d2" / "f.dat"));
    manager_->shutdown();
}

// A complete file of known length has its end committed, so that a read
// there returns at once. With the length unknown nothing more is committed:
// before, [-1, +inf) was, and every later write of the download was refused.
TEST_F(RafManagerImplTest, TheEndOfACompleteFileIsCommittedOnlyForAKnownLength) {
    {
        auto handle = create("complete", std::make_shared<RangeSet>(Range(int64_t{0}, int64_t{99})), 100);
        uint8_t b[1];
        // Offset 100 is the first byte past a 100-byte file. The answer is -1 at once; were the
        // end not committed, the read would wait for bytes that cannot come.
        EXPECT_EQ(handle->seekAndRead(100, b, 0, 1), -1);
        EXPECT_TRUE(handle->isCommitted(Range(int64_t{100}, true)));
    }
    {
        auto handle = create("partial", std::make_shared<RangeSet>(Range(int64_t{0}, int64_t{49})), 100);
        EXPECT_EQ(handle->getCommittedBytes().toString(), "0-49");
        // Starts at -2, which no outcome of the read gives: 1 is a byte read, -1 the end and -3 an
        // exception. While it is still -2, the reader has not returned.
        std::atomic<int32_t> got{-2};
        auto reader = platform::Thread::create([&] {
            uint8_t b[1];
            try {
                got = handle->seekAndRead(50, b, 0, 1);
            } catch (const std::exception&) {
                got = -3;
            }
        });
        reader->start();
        // The reader layer, below the handle and the write-once layer.
        auto writeOnce = std::dynamic_pointer_cast<io::ChainableRaf>(handle->getLink());
        ASSERT_TRUE(writeOnce);
        auto readerLayer = std::dynamic_pointer_cast<io::CommitRaf>(writeOnce->getLink());
        ASSERT_TRUE(readerLayer);
        // Waiting for the blocked count shows that the reader is really parked inside the read,
        // and not merely slow to start.
        ASSERT_TRUE(eventually([&] { return readerLayer->getBlockedReadCount() == 1; }));
        EXPECT_EQ(got.load(), -2);
        // The write must come before the commit. Committing first would wake the reader to a byte
        // not yet there, and the write-once layer would then drop the late write.
        write(*handle, 50, "z");
        handle->commit(Range(int64_t{50}, int64_t{50}));
        reader->join();
        EXPECT_EQ(got.load(), 1);
    }
    {
        auto handle = create("unknown", std::make_shared<RangeSet>(Range(int64_t{0}, int64_t{99})), -1);
        // The set stays as given, with nothing added from 100 on, so the write at 100 goes
        // through.
        EXPECT_EQ(handle->getCommittedBytes().toString(), "0-99");
        EXPECT_NO_THROW(write(*handle, 100, "more"));
    }
    manager_->shutdown();
}

TEST_F(RafManagerImplTest, TheWriteOnceLayerTrimsCommittedBytes) {
    auto handle = create("w");
    write(*handle, 0, std::string(15, 'A'));
    handle->commit(Range(int64_t{0}, int64_t{14}));
    // This write covers 10-19. Bytes 10-14 are committed and dropped, 15-19 are new and kept, so
    // the file ends with 15 A and 5 B.
    write(*handle, 10, std::string(10, 'B'));
    manager_->shutdown();
    EXPECT_EQ(contentOf(dir_ / "w"), std::string(15, 'A') + std::string(5, 'B'));
}

// Bytes a repair takes back out of the committed set are written again: the
// repair reaches the disk. Before, the write-once layer dropped them.
TEST_F(RafManagerImplTest, RepairedBytesReachTheDisk) {
    // The same set object is given to the manager and to the repair layer.
    auto committed = std::make_shared<RangeSet>();
    auto handle = create("r", committed, 20);
    auto repair = std::make_shared<kelvra::RepairRaf>(handle, committed, RangeSet(Range(int64_t{0}, int64_t{19})),
                                                      [] { return std::optional<std::string>("http://127.0.0.1/"); });
    write(*repair, 0, std::string(10, 'X'));
    // The download commits what it trusts.
    handle->commit(Range(int64_t{0}, int64_t{9}));
    // Takes 0-9 back out of the committed set, as the next check sees through the handle. Without
    // that the good bytes would be trimmed and the X would stay on disk.
    repair->unwrite(Range(int64_t{0}, int64_t{9}));
    EXPECT_FALSE(handle->isCommitted(Range(int64_t{0}, int64_t{9})));
    write(*repair, 0, std::string(10, 'G'));
    manager_->shutdown();
    EXPECT_EQ(contentOf(dir_ / "r"), std::string(10, 'G'));
}

TEST_F(RafManagerImplTest, RemovedFilesTurnReadOnlyAndCloseWithTheirLastUser) {
    auto handle = create("gone");
    write(*handle, 0, "hi");
    handle->commit(Range(int64_t{0}, int64_t{1}));
    manager_->removeSharedRaf("gone");
    EXPECT_FALSE(manager_->getSharedRaf("gone"));
    // Position 2 was not committed, so it is the read-only state that refuses this write and not
    // the write-once rule. Reading committed bytes still works.
    EXPECT_THROW(write(*handle, 2, "x"), platform::IOException);
    uint8_t b[2];
    EXPECT_EQ(handle->seekAndRead(0, b, 0, 2), 2);
    EXPECT_FALSE(factory_->made("gone")->isClosed());
    handle.reset();
    EXPECT_TRUE(factory_->made("gone")->isClosed());
}

// Readers of one cached file read side by side: a reader whose disk read is
// slow holds up neither the next reader of the same file nor the download
// writing the bytes that are still missing. Before, every read kept the
// chain's io lock through its disk read, so the readers of a popular file
// took turns and its download waited for them.
TEST_F(RafManagerImplTest, ReadersOfOneFileDoNotWaitForEachOther) {
    factory_->heldReads = true;
    auto handle = create("popular");
    const std::string bytes = testsupport::pattern(200);
    write(*handle, 0, bytes);
    // Everything both readers ask for is committed, so the one thing that can stop them is the
    // held disk read.
    handle->commit(Range(int64_t{0}, int64_t{199}));
    auto file = factory_->held("popular");
    // Armed after the setup and just before the slow reader starts. The wait below makes sure that
    // reader is the one caught, and not the second.
    file->holdNext();
    std::vector<uint8_t> first(100), second(100);
    rafsupport::Worker slow([&] { return handle->seekAndRead(0, first.data(), 0, 100); });
    ASSERT_TRUE(eventually([&] { return file->held() == 1; }));
    rafsupport::Worker next([&] { return handle->seekAndRead(100, second.data(), 0, 100); });
    rafsupport::Worker download([&] {
        write(*handle, 200, "more");
        handle->commit(Range(int64_t{200}, int64_t{203}));
        return 4;
    });
    EXPECT_TRUE(eventually([&] { return !next.isAlive() && !download.isAlive(); }))
        << "a reader held inside its disk read stopped the others";
    // The slow reader is still held, so the other two finished beside it and not after it.
    EXPECT_EQ(1, file->held());
    // Reached even when the check above has failed, since that is an EXPECT. The held worker must
    // be let go before the joins.
    file->release();
    ASSERT_TRUE(slow.join() && next.join() && download.join());
    EXPECT_EQ(100, slow.result());
    EXPECT_EQ(100, next.result());
    EXPECT_EQ(4, download.result());
    EXPECT_EQ(bytes, std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));
    manager_->shutdown();
    EXPECT_EQ(bytes + "more", contentOf(dir_ / "popular"));
}

TEST_F(RafManagerImplTest, ShutdownClosesEveryFileEvenWhenOneFails) {
    // A bound of 5 keeps all three files open until shutdown, so nothing is closed early by the
    // bound.
    auto manager = std::make_shared<RafManagerImpl>(5, factory_);
    // The first file made gets the failing close. The other two must still be closed, with one
    // warning logged for the failure.
    factory_->failNextClose = true;
    manager->createSharedRaf("1", dir_ / "1", nullptr, -1);
    manager->createSharedRaf("2", dir_ / "2", nullptr, -1);
    manager->createSharedRaf("3", dir_ / "3", nullptr, -1);
    LogCapture warnings(MANAGER_LOGGER);
    manager->shutdown();
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_TRUE(factory_->made("2")->isClosed());
    EXPECT_TRUE(factory_->made("3")->isClosed());
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0].rfind("Error closing underlying Raf.", 0), 0u);
}

}  // namespace
}  // namespace durovoveziz
