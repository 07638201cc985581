// The file-backed Raf: opening (at once, lazily, read-only), positional I/O,
// the rename paths, delete on close and the failures after close.

#include "io/FileRaf.h"
#include "io/RafTestSupport.h"
#include "platform/Exception.h"
#include "support/SyncRecorder.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using io::FileRaf;

namespace {

using testsupport::messageOf;

// Goes to the file system through its own stream instead of the Raf, so an assertion on the result
// shows what is really on disk. A path that can't be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Passes the whole text from array offset 0. The size is narrowed to a 32-bit length, so texts
// must stay below that range.
void write(FileRaf& raf, int64_t pos, const std::string& text) {
    raf.seekAndWrite(pos, reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
}

// Uses the full read, which throws EOFException when fewer than len bytes follow pos. A result
// therefore proves that the whole range exists.
std::string read(FileRaf& raf, int64_t pos, int32_t len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    raf.seekAndReadFully(pos, b.data(), 0, len);
    return std::string(b.begin(), b.end());
}

// A file system on which the platform's rename always fails.
class NoRenameFileRaf : public FileRaf {
public:
    using FileRaf::FileRaf;

protected:
    // Answering false instead of throwing sends renameTo on to its copy path, so that path can be
    // tested on a single file system.
    bool renameFile(const fs::path&, const fs::path&) override { return false; }
};

// Notes, at the moment the platform rename is asked for, whether the
// destination is still there; optionally removes the source first and fails,
// as a rename whose copy cannot even start.
class WatchedRenameFileRaf : public FileRaf {
public:
    using FileRaf::FileRaf;
    // Stays false until a rename is requested, so a move that never reached the platform step
    // would fail the test as well.
    bool destinationExistedAtRename = false;
    bool loseSourceAndFail = false;

protected:
    bool renameFile(const fs::path& from, const fs::path& to) override {
        // Has to be sampled before the base class renames, because after a successful rename the
        // destination exists in either case.
        destinationExistedAtRename = fs::exists(to);
        if (loseSourceAndFail) {
            // With the source path gone, the fallback copy is expected to fail too, which leaves
            // renameTo with an error to report.
            fs::remove(from);
            return false;
        }
        return FileRaf::renameFile(from, to);
    }
};

// Directory iteration has no fixed order, so the names are sorted to compare equal to a literal
// list. Comparing the full list also exposes leftover temporary files.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileRafTest : public ::testing::Test {
protected:
    // Each test runs on a fresh fixture object, so the tests can reuse names such as data. Raf
    // objects local to a test body are destroyed before this member.
    testsupport::TempDir dir_{"tandrix-fileraf"};
};

}  // namespace

TEST_F(FileRafTest, WritesAndReadsAtPositions) {
    FileRaf raf(dir_ / "data", "rw");
    EXPECT_TRUE(fs::exists(dir_ / "data")) << "opened at construction";
    // Writing the second half first leaves a gap at 0 to 4 that the next write fills, so the
    // length is 10 and neither write may depend on a running file position.
    write(raf, 5, "world");
    write(raf, 0, "hello");
    EXPECT_EQ(10, raf.length());
    EXPECT_EQ("helloworld", read(raf, 0, 10));
    uint8_t b[8] = {};
    // Six bytes are requested at position 7 of 10, so only three arrive. They land at array
    // offsets 2 to 4, which is why the text is taken from b + 2.
    EXPECT_EQ(3, raf.seekAndRead(7, b, 2, 8 - 2));
    EXPECT_EQ("rld", std::string(b + 2, b + 5));
    // At the exact end, a request for bytes answers -1 while a request for none answers 0. The
    // empty request is settled without looking for the end.
    EXPECT_EQ(-1, raf.seekAndRead(10, b, 0, 8));
    EXPECT_EQ(0, raf.seekAndRead(10, b, 0, 0));
    // Only positions 8 and 9 are left for a request of four bytes; a full read reports that as an
    // error instead of a short count.
    EXPECT_THROW(raf.seekAndReadFully(8, b, 0, 4), platform::EOFException);
    // A full read of zero bytes succeeds even far beyond the end, because nothing is missing.
    raf.seekAndReadFully(100, b, 0, 0);
    raf.setLength(4);
    EXPECT_EQ(4, raf.length());
    EXPECT_EQ("hell", readFile(dir_ / "data"));
    // A bad file position is an I/O error, while a bad array offset on the next line is a bounds
    // error. Callers can tell the two apart by type.
    EXPECT_THROW(raf.seekAndRead(-1, b, 0, 1), platform::IOException);
    EXPECT_THROW(raf.seekAndRead(0, b, -1, 1), platform::IndexOutOfBoundsException);
    // Callers synchronize on this object, so repeated calls must hand out the same one.
    EXPECT_EQ(raf.getIoLock(), raf.getIoLock());
    raf.close();
}

TEST_F(FileRafTest, SpanFormsGoThroughTheArrayForms) {
    FileRaf file(dir_ / "data", "rw");
    io::Raf& raf = file;  // the span forms are reached through the interface
    const std::string a = "abc", b = "defg";
    const std::vector<std::span<const uint8_t>> out = {
        std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
        std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())};
    // The last two arguments select spans, not bytes: starting at span 0, two spans of 3 and 4
    // bytes make 7.
    EXPECT_EQ(7, raf.seekAndWrite(0, std::span<const std::span<const uint8_t>>(out), 0, 2));
    std::vector<uint8_t> x(5), y(5);
    const std::vector<std::span<uint8_t>> in = {std::span(x), std::span(y)};
    // The first buffer takes 5 of the 7 bytes and the second gets the remaining 2 of its 5. The
    // short second read ends the call, and the sum is returned.
    EXPECT_EQ(7, raf.seekAndRead(0, std::span<const std::span<uint8_t>>(in), 0, 2)) << "stops at the short read";
    EXPECT_EQ("abcde", std::string(x.begin(), x.end()));
    EXPECT_EQ("fg", std::string(y.begin(), y.begin() + 2));
    // When even the first buffer gets nothing, the answer is -1 and not a sum of 0.
    EXPECT_EQ(-1, raf.seekAndRead(7, std::span<const std::span<uint8_t>>(in), 0, 2));
    EXPECT_EQ(2, raf.seekAndRead(5, std::span<uint8_t>(x)));
    // The two buffers need 10 bytes and the file has 7, so the full form fails where the plain
    // form returned 7.
    EXPECT_THROW(raf.seekAndReadFully(0, std::span<const std::span<uint8_t>>(in), 0, 2), platform::EOFException);
    // Starting at span 1 and asking for two spans runs past an array of two, since 1 + 2 > 2.
    EXPECT_THROW(raf.seekAndRead(0, std::span<const std::span<uint8_t>>(in), 1, 2),
                 platform::IndexOutOfBoundsException);
}

TEST_F(FileRafTest, TextForm) {
    FileRaf raf(dir_ / "data", "rw");
    EXPECT_EQ("FileRaf[file=" + fs::absolute(dir_ / "data").string() + ",mode=rw,deleteOnClose=false]",
              raf.toString());
    // Both calls act on the open file, and the text form must show the current mode and flag, not
    // those given at construction.
    raf.deleteOnClose();
    raf.setReadOnly();
    EXPECT_EQ("FileRaf[file=" + fs::absolute(dir_ / "data").string() + ",mode=r,deleteOnClose=true]",
              raf.toString());
}

TEST_F(FileRafTest, ReadOnlyFiles) {
    // Mode r doesn't create a file, so a missing one is an error at construction when opening
    // isn't lazy.
    EXPECT_THROW(FileRaf(dir_ / "missing", "r"), platform::FileNotFoundException);
    // Nothing has been written to data yet, but the error concerns the mode text and not the
    // absent file.
    EXPECT_THROW(FileRaf(dir_ / "data", "rwx"), platform::IllegalArgumentException);
    dir_.write("data", "content");
    FileRaf raf(dir_ / "data", "r");
    EXPECT_EQ("Raf is readOnly", messageOf([&] { raf.setLength(1); }));
    EXPECT_THROW(write(raf, 0, "x"), platform::IOException);
    EXPECT_EQ("content", read(raf, 0, 7));
}

// Bytes written before the switch must still be readable after it, while both ways of changing the
// file are refused. The final look at the disk shows that the refused setLength(0) truncated
// nothing.
TEST_F(FileRafTest, SetReadOnlyReopensTheFile) {
    FileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "abc");
    raf.setReadOnly();
    EXPECT_EQ("r", raf.getMode());
    EXPECT_EQ("abc", read(raf, 0, 3));
    EXPECT_THROW(write(raf, 0, "x"), platform::IOException);
    EXPECT_EQ("Raf is readOnly", messageOf([&] { raf.setLength(0); }));
    EXPECT_EQ("abc", readFile(dir_ / "data"));
}

TEST_F(FileRafTest, LazyFileAppearsOnItsFirstUse) {
    // The third argument postpones opening. With it, construction leaves the disk untouched even
    // in mode rw.
    FileRaf raf(dir_ / "lazy", "rw", true);
    EXPECT_FALSE(fs::exists(dir_ / "lazy"));
    // Asking for the length counts as a use: it opens the file, which creates it empty, hence 0.
    EXPECT_EQ(0, raf.length());
    EXPECT_TRUE(fs::exists(dir_ / "lazy"));
}

TEST_F(FileRafTest, LazyFileMadeReadOnlyBeforeItsFirstUseOpensReadOnly) {
    FileRaf raf(dir_ / "lazy", "rw", true);
    // Only the mode to be used later changes here, since no descriptor is open yet. The first read
    // then opens in mode r, which can't create the file, so it fails and the path stays absent.
    raf.setReadOnly();
    EXPECT_FALSE(fs::exists(dir_ / "lazy"));
    uint8_t b[1];
    EXPECT_THROW(raf.seekAndRead(0, b, 0, 1), platform::FileNotFoundException);
    EXPECT_FALSE(fs::exists(dir_ / "lazy"));
}

TEST_F(FileRafTest, LazyFileClosedBeforeItsFirstUseIsNeverCreated) {
    FileRaf raf(dir_ / "lazy", "rw", true);
    raf.close();
    // The close has to be remembered although nothing was open. Otherwise this call would be the
    // first use and would create the file.
    EXPECT_EQ("Stream Closed", messageOf([&] { raf.length(); }));
    EXPECT_FALSE(fs::exists(dir_ / "lazy"));
}

TEST_F(FileRafTest, FailuresAfterClose) {
    FileRaf raf(dir_ / "data", "rw");
    raf.close();
    EXPECT_TRUE(raf.isClosed());
    // The wording after close depends on the kind of call: mode change and rename share one text,
    // deleteOnClose has its own text and exception type, and reads and writes report a closed
    // stream.
    EXPECT_EQ("File closed.", messageOf([&] { raf.setReadOnly(); }));
    EXPECT_EQ("File closed.", messageOf([&] { raf.renameTo(dir_ / "other"); }));
    EXPECT_EQ("File already closed", messageOf([&] { raf.deleteOnClose(); }));
    EXPECT_THROW(raf.deleteOnClose(), platform::IllegalStateException);
    uint8_t b[1] = {};
    EXPECT_EQ("Stream Closed", messageOf([&] { raf.seekAndRead(0, b, 0, 1); }));
    EXPECT_EQ("Stream Closed", messageOf([&] { raf.seekAndWrite(0, b, 0, 1); }));
    // Closing again must be harmless.
    raf.close();
}

TEST_F(FileRafTest, DeleteOnCloseRemovesTheFileOnce) {
    FileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "x");
    raf.deleteOnClose();
    raf.close();
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    // The file is already gone, so the second close must not try to delete it again and fail.
    raf.close();
}

TEST_F(FileRafTest, DestructionClosesAndHonoursDeleteOnClose) {
    {
        // There is no explicit close: leaving the block drops the last reference, and the
        // destructor has to do both the close and the deletion.
        auto raf = std::make_shared<FileRaf>(dir_ / "data", "rw");
        raf->deleteOnClose();
    }
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(FileRafTest, RenameOntoAnExistingFileReplacesIt) {
    // The old content has 23 bytes and the source only 6. Writing over the destination in place
    // would leave a tail, which the length check below would reveal.
    const fs::path dest = dir_.write("dest", "old destination content");
    FileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "source");
    raf.renameTo(dest);
    EXPECT_EQ(dest, raf.getFile());
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    EXPECT_EQ("source", read(raf, 0, 6));
    EXPECT_EQ(6, raf.length());
    // Appends at position 6 through the same object to show that it now works on the destination
    // file and not on a stale descriptor.
    write(raf, 6, "!");
    EXPECT_EQ("source!", readFile(dest));
}

TEST_F(FileRafTest, RenameToTheSameFileUnderAnotherNameChangesNothing) {
    // The directory must exist for the path through sub and back up to resolve to the original
    // file.
    fs::create_directory(dir_ / "sub");
    FileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "abc");
    // Comparing path texts would take this for a different file. Treating it as a real move could
    // destroy the only copy, so the call must change neither the bytes nor the stored path.
    raf.renameTo(dir_ / "sub" / ".." / "." / "data");
    EXPECT_EQ(dir_ / "data", raf.getFile());
    EXPECT_EQ("abc", read(raf, 0, 3));
    EXPECT_EQ("abc", readFile(dir_ / "data"));
}

TEST_F(FileRafTest, RenameOfALazyFileOpensItAtTheDestination) {
    FileRaf raf(dir_ / "lazy", "rw", true);
    // The lazy file has no source on disk to move. The rename must still succeed, and it leaves an
    // open file under the new name only.
    raf.renameTo(dir_ / "moved");
    EXPECT_FALSE(fs::exists(dir_ / "lazy"));
    EXPECT_TRUE(fs::exists(dir_ / "moved"));
    write(raf, 0, "z");
    EXPECT_EQ("z", readFile(dir_ / "moved"));
}

TEST_F(FileRafTest, DeleteOnCloseSurvivesARename) {
    FileRaf raf(dir_ / "data", "rw");
    raf.deleteOnClose();
    // The deletion mark has to follow the file to its new name. It may take effect only at the
    // final close, not during the rename.
    raf.renameTo(dir_ / "moved");
    EXPECT_TRUE(fs::exists(dir_ / "moved")) << "a rename never deletes the file";
    raf.close();
    EXPECT_FALSE(fs::exists(dir_ / "moved"));
}

TEST_F(FileRafTest, FailedPlatformRenameCopiesTheBytes) {
    NoRenameFileRaf raf(dir_ / "data", "rw");
    // The lone x in a long run of q makes a lost, repeated or shifted block visible, which uniform
    // content would hide apart from its length.
    std::string content(20000, 'q');
    content[12345] = 'x';
    write(raf, 0, content);
    raf.renameTo(dir_ / "copy");
    EXPECT_EQ(dir_ / "copy", raf.getFile());
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    EXPECT_EQ(content, readFile(dir_ / "copy"));
    // Writing right after the last copied byte gives 20000 + 3 = 20003, so the object is open for
    // writing on the copy.
    write(raf, 20000, "end");
    EXPECT_EQ(20003, raf.length());
}

TEST_F(FileRafTest, FailedCopyReportsAndKeepsTheSourceOpen) {
    NoRenameFileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "abc");
    // The parent directory doesn't exist, so after the refused rename the copy can't be created
    // either.
    const fs::path dest = dir_ / "no-such-dir" / "copy";
    const std::string message = messageOf([&] { raf.renameTo(dest); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The cause after the colon depends on the system and isn't compared.
    EXPECT_EQ(0u, message.rfind("Unable to move " + (dir_ / "data").string() + " to " + dest.string() + " : ", 0))
        << message;
    EXPECT_EQ(dir_ / "data", raf.getFile());
    EXPECT_EQ("abc", read(raf, 0, 3)) << "reopened on the source";
}

TEST_F(FileRafTest, RenameAcrossFileSystemsCopies) {
    // /dev/shm is a separate memory file system on most Linux systems.
    const fs::path other = "/dev/shm";
    struct stat a {}, b {};
    // Differing device numbers mean two file systems, between which the platform can't rename.
    // Without such a pair the test would only repeat the ordinary rename, so it is skipped.
    if (::stat(dir_.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev ||
        ::access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    // The destination lies outside the fixture's directory, so the process id keeps concurrent
    // runs from using the same name.
    const fs::path dest = other / ("tandrix-fileraf-" + std::to_string(::getpid()));
    FileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "across");
    raf.renameTo(dest);
    EXPECT_EQ(dest, raf.getFile());
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    EXPECT_EQ("across", read(raf, 0, 6));
    // This also cleans up, because the moved file is not in the temporary directory.
    raf.deleteOnClose();
    raf.close();
    EXPECT_FALSE(fs::exists(dest));
}

namespace {

using Call = testsupport::SyncRecorder::Call;

// Replacing an existing destination never opens a moment in which neither
// the old nor the new file is there: the rename replaces it in one step.
TEST_F(FileRafTest, RenameOntoAnExistingFileNeverDeletesItFirst) {
    const fs::path dest = dir_.write("dest", "old");
    WatchedRenameFileRaf raf(dir_ / "data", "rw");
    write(raf, 0, "new");
    raf.renameTo(dest);
    EXPECT_TRUE(raf.destinationExistedAtRename);
    EXPECT_EQ("new", readFile(dest));
    // The listing covers source and destination alike: the source name is gone and no helper file
    // remains.
    EXPECT_EQ((std::vector<std::string>{"dest"}), namesIn(dir_.path()));
}

// The copy path puts the copy beside the destination under another name and
// renames it over the destination only once it is complete and synced; a
// copy that fails leaves the old destination whole and no partial file.
TEST_F(FileRafTest, TheCopyPathReplacesTheDestinationOnlyWhenComplete) {
    // Resolves symbolic links in the temporary path, so that paths built from it can be compared
    // with the recorded ones.
    const fs::path base = fs::canonical(dir_.path());
    // A directory of its own for the destination tells its sync apart from that of the source's
    // directory and keeps the source out of the listing below.
    fs::create_directory(base / "out");
    const fs::path dest = base / "out" / "dest";
    {
        std::ofstream(dest) << "old destination";
        NoRenameFileRaf raf(base / "data", "rw");
        const std::string content(20000, 'c');
        write(raf, 0, content);
        // Set up after the write, so the calls inspected below belong to the move.
        testsupport::SyncRecorder recorder(base);
        raf.renameTo(dest);
        EXPECT_EQ(content, readFile(dest));
        EXPECT_EQ(dest, raf.getFile());
        EXPECT_EQ((std::vector<std::string>{"dest"}), namesIn(base / "out"));
        EXPECT_FALSE(fs::exists(base / "data"));
        // The only rename is of the synced copy onto the destination, after
        // which the destination's directory is synced.
        const auto calls = recorder.calls();
        const auto rename = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.op == "rename"; });
        ASSERT_NE(rename, calls.end()) << recorder.describe();
        EXPECT_EQ(dest, rename->to);
        EXPECT_EQ(base / "out", rename->path.parent_path());
        // The copy carries the destination's name plus a suffix and sits in the same directory.
        // The final rename thus stays within one file system and can replace the target in one
        // step.
        EXPECT_EQ(0u, rename->path.filename().string().rfind("dest.", 0)) << rename->path;
        const long renamed = rename - calls.begin();
        // Presence is checked first, because a negative index for a call not found would pass the
        // order check that follows.
        EXPECT_GE(recorder.indexOf(Call{"fsync", rename->path, {}}), 0) << recorder.describe();
        EXPECT_LT(recorder.indexOf(Call{"fsync", rename->path, {}}), renamed) << recorder.describe();
        EXPECT_GT(recorder.indexOf(Call{"fsync", base / "out", {}}, renamed), renamed) << recorder.describe();
    }
    {
        // Puts the old content back, since the first half replaced it.
        std::ofstream(dest, std::ios::trunc) << "old destination";
        WatchedRenameFileRaf raf(base / "gone", "rw");
        raf.loseSourceAndFail = true;
        write(raf, 0, "never arrives");
        const std::string message = messageOf([&] { raf.renameTo(dest); });
        EXPECT_EQ(0u, message.rfind("Unable to move " + (base / "gone").string() + " to " + dest.string() + " : ", 0))
            << message;
        EXPECT_EQ("old destination", readFile(dest));
        EXPECT_EQ((std::vector<std::string>{"dest"}), namesIn(base / "out"));
    }
}

// A move survives a crash: the bytes are synced before the new name exists,
// and the directories of both names after the rename.
TEST_F(FileRafTest, RenameSyncsTheFileBeforeAndBothDirectoriesAfter) {
    const fs::path base = fs::canonical(dir_.path());
    fs::create_directory(base / "sub");
    FileRaf raf(base / "data", "rw");
    write(raf, 0, "bytes");
    testsupport::SyncRecorder recorder(base);
    raf.renameTo(base / "sub" / "moved");
    const long synced = recorder.indexOf(Call{"fsync", base / "data", {}});
    // Looks for a rename straight from the source to the new name, so a move that went through an
    // intermediate copy would not pass.
    const long renamed = recorder.indexOf(Call{"rename", base / "data", base / "sub" / "moved"});
    EXPECT_GE(synced, 0) << recorder.describe();
    EXPECT_GT(renamed, synced) << recorder.describe();
    // Both directory searches begin at the rename, so a sync recorded earlier can't satisfy them.
    EXPECT_GT(recorder.indexOf(Call{"fsync", base / "sub", {}}, renamed), renamed) << recorder.describe();
    EXPECT_GT(recorder.indexOf(Call{"fsync", base, {}}, renamed), renamed) << recorder.describe();
    EXPECT_EQ("bytes", read(raf, 0, 5));
}

// A read of committed bytes runs without the io lock, so the descriptor may
// be closed or replaced while the read is inside it: the read still gets its
// bytes from the file it started on (never an error, never another file that
// took the descriptor's number), the other operation does not wait for it,
// and the file behaves as that operation left it afterwards.
TEST_F(FileRafTest, AReadInsideTheFileIsNotDisturbedByCloseRenameOrReopen) {
    // Each case pairs the operation run while a read is held with the checks on the state it must
    // leave once the read is done.
    struct Case {
        const char* name;
        std::function<void(FileRaf&, const fs::path&)> act;
        std::function<void(FileRaf&, const fs::path&)> after;
    };
    const std::vector<Case> cases = {
        {"close", [](FileRaf& raf, const fs::path&) { raf.close(); },
         [](FileRaf& raf, const fs::path&) {
             std::vector<uint8_t> b(4);
             EXPECT_EQ("Stream Closed", messageOf([&] { raf.seekAndReadCommitted(0, b.data(), 0, 4); }));
         }},
        {"renameTo", [](FileRaf& raf, const fs::path& dir) { raf.renameTo(dir / "moved"); },
         [](FileRaf& raf, const fs::path& dir) {
             EXPECT_EQ(dir / "moved", raf.getFile());
             EXPECT_EQ("0123456789", read(raf, 0, 10));
         }},
        {"setReadOnly", [](FileRaf& raf, const fs::path&) { raf.setReadOnly(); },
         [](FileRaf& raf, const fs::path&) {
             EXPECT_EQ("r", raf.getMode());
             EXPECT_EQ("0123456789", read(raf, 0, 10));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = dir_.path() / c.name;
        fs::create_directory(dir);
        auto raf = std::make_shared<rafsupport::HeldReadFileRaf>(dir / "data", "rw");
        write(*raf, 0, "0123456789");
        // Must be armed before the reader starts, or the read could finish before the test gets to
        // act.
        raf->holdNext();
        std::vector<uint8_t> b(10);
        rafsupport::Worker reader([&] { return raf->seekAndReadCommitted(0, b.data(), 0, 10); });
        ASSERT_TRUE(rafsupport::eventually([&] { return raf->held() == 1; }));
        // On this thread, while the read is held: it must not wait for it.
        c.act(*raf, dir);
        // The read is still inside, so the operation returned without waiting for it. Had it
        // waited, this thread would never reach the release below.
        EXPECT_EQ(1, raf->held());
        // Another file may take the freed descriptor number meanwhile.
        FileRaf other(dir / "other", "rw");
        // Ten bytes, as many as in the first file, so a read gone astray would return a full count
        // and only the content would betray it.
        write(other, 0, "XXXXXXXXXX");
        raf->release();
        // The join comes before any look at b, which the reader thread fills.
        ASSERT_TRUE(reader.join());
        EXPECT_EQ(10, reader.result());
        EXPECT_EQ("0123456789", std::string(b.begin(), b.end()));
        c.after(*raf, dir);
    }
}

}  // namespace
