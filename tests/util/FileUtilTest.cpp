/*
 * Exercises the file helpers on real files: the data directory, name cleaning, temporary files,
 * deletion, directory usage, exact skipping and the durable rename. The fixture redirects
 * "user.home" and "io.tmpdir" to fresh directories, so a test starts without a data directory and
 * can break each fallback by putting a plain file or a missing path where a directory is needed.
 * Tests of names and streams touch no files and do without the fixture. Failures are compared by
 * exception type and full text through one shared helper, and temporary names by the number they
 * carry, because the counter runs on between calls.
 */
#include "util/FileUtil.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "support/LogCapture.h"
#include "support/SyncRecorder.h"
#include "support/TempDir.h"
#include "util/BelmoorDirCreator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using util::FileUtil;

// Points "user.home" at a fresh directory; data() is where the data
// directory goes.
class FileUtilTest : public ::testing::Test {
protected:
    // The directories stand before the properties because members are initialised in this order
    // and the properties take their paths. Destruction runs the other way, so the properties go
    // before the directories they name.
    testsupport::TempDir home_{"fileutil-home"};
    testsupport::TempDir platformTmp_{"fileutil-tmp"};
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    platform::ScopedSystemProperty tmpProperty_{"io.tmpdir", platformTmp_.path().string()};

    fs::path data() const { return home_.path() / ".korvane"; }
};

// E cannot be deduced from the arguments, so callers name it. Only E and types derived from it are
// caught; another exception leaves the helper and fails the test through the framework.
template <typename E>
void expectFailure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// ---- data directory ----

TEST_F(FileUtilTest, DataDirectoryIsCreatedInHome) {
    auto dir = util::BelmoorDirCreator::getBelmoorDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, data());
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(FileUtil::getBelmoorDir(), dir);
}

TEST_F(FileUtilTest, DataDirectoryParentsAreCreated) {
    // Replaces the fixture's home for this test only. Neither "a" nor "b" exists yet, so the call
    // has to make three levels, not just the last.
    platform::ScopedSystemProperty deeper("user.home", (home_.path() / "a" / "b").string());
    auto dir = FileUtil::getBelmoorDir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::is_directory(home_.path() / "a" / "b" / ".korvane"));
}

TEST_F(FileUtilTest, ExistingEntryOfAnyKindIsReturned) {
    // The unnamed stream is closed at the end of the statement, so the file is on disk before the
    // next line looks for it.
    std::ofstream(data()) << "not a directory";
    EXPECT_EQ(FileUtil::getBelmoorDir(), data());
    EXPECT_TRUE(fs::is_regular_file(data()));
}

TEST_F(FileUtilTest, NoDataDirectoryWithoutHomeOrWhenCreationFails) {
    {
        platform::ScopedSystemProperty noHome("user.home", std::nullopt);
        EXPECT_FALSE(FileUtil::getBelmoorDir());
    }
    {
        platform::ScopedSystemProperty emptyHome("user.home", "");
        EXPECT_FALSE(FileUtil::getBelmoorDir());
    }
    // With a plain file as home, ".korvane" cannot be created below it. The failure comes back as
    // an empty result, not as an exception, just as for an unset or empty home.
    auto file = home_.write("plainfile", "x");
    platform::ScopedSystemProperty fileHome("user.home", file.string());
    EXPECT_FALSE(util::BelmoorDirCreator::getBelmoorDir());
}

// ---- names ----

TEST(FileUtilNames, SanitizeFileName) {
    struct Case {
        std::string in, out;
    };
    // A dot is dropped when the last kept character is a dot, so "...." shrinks to "." while "a.
    // .b" keeps both, the space standing between them. The last case passes its length because a
    // plain literal would end at the zero byte.
    const Case cases[] = {
        {"a..b", "a.b"},
        {"..", "."},
        {"....", "."},
        {"x/y:z", "xyz"},
        {"Az09-_ .txt", "Az09-_ .txt"},
        {"a. .b", "a. .b"},
        // The dot rule looks at the previous kept character.
        {"a.\x01.b", "a.b"},
        {"", ""},
        {"?*<>|\"\\", ""},
        // Non-ASCII characters go whole, never leaving a stray byte.
        {"\xc3\xa4\xc3\xb6\xe2\x82\xac", ""},
        {"caf\xc3\xa9.txt", "caf.txt"},
        {"\xf0\x9f\x98\x80x", "x"},
        {std::string("a\0b", 3), "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtil::sanitizeFileName(c.in), c.out) << c.in;
}

TEST(FileUtilNames, PickSafeFileName) {
    struct Case {
        std::string url, name;
    };
    const Case cases[] = {
        {"http://host/", "index.html"},
        {"http://host", "index.html"},
        {"http://host/dir/", "dir"},
        {"http://host/dir//", "dir"},
        {"http://host/get.cgi?id=1", "get.cgiid1"},
        {"http://host:8080/a/movie.flv#part2", "movie.flv"},
        {"http://host/a\\b.txt", "b.txt"},
        {"http://host/a?x=y/z", "z"},
        {"http://host?q=1", "q1"},
        {"http://host/%C3%A4.mp3", "C3A4.mp3"},
        {"http://host/..", "."},
        {"http://host/???", "index.html"},
        {"file:/tmp/x.bin", "x.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtil::pickSafeFileName(c.url), c.name) << c.url;
}

// ---- safe paths ----

TEST_F(FileUtilTest, SafeBelmoorFileJoinsSanitisedElements) {
    struct Case {
        std::string in;
        fs::path expected;
    };
    // Cleaning turns ".." into ".", so an element meant to climb stays in place. Empty elements,
    // as in "a//b/", are passed over. Paths are compared element by element without normalising,
    // which is why the single dots appear in the expected values.
    const Case cases[] = {
        {"a/b", data() / "a" / "b"},
        {"a//b/", data() / "a" / "b"},
        {"../../x", data() / "." / "." / "x"},
        {"..", data() / "."},
        {"cache/x:y?.dat", data() / "cache" / "xy.dat"},
        {"", data()},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtil::safeBelmoorFile(c.in), c.expected) << c.in;
}

TEST_F(FileUtilTest, SafeBelmoorFileNeverLeavesTheDataDirectory) {
    const fs::path base = data().lexically_normal();
    for (std::string in : {"..", "../..", "../../etc/passwd", ".../x", "a/../../b", " ../x", "\xc3\xa4../x",
                           "..\\..\\x", "./../.", "a/./../..", "...."}) {
        // Normalising resolves any ".." left in the result, and a relative path that starts with
        // ".." would then lie outside the base. The base itself gives ".", which passes; an empty
        // result would mean that the two paths cannot be related.
        fs::path p = FileUtil::safeBelmoorFile(in).lexically_normal();
        fs::path rel = p.lexically_relative(base);
        ASSERT_FALSE(rel.empty()) << in;
        EXPECT_NE(*rel.begin(), "..") << in << " -> " << p;
    }
}

TEST_F(FileUtilTest, SafeBelmoorFileWithoutDataDirectoryStaysRelative) {
    platform::ScopedSystemProperty noHome("user.home", std::nullopt);
    EXPECT_EQ(FileUtil::safeBelmoorFile("a/b"), fs::path("a") / "b");
    // Both ".." elements have become ".", so the path is "././x", which normalises to "x" below
    // the current directory.
    fs::path climbed = FileUtil::safeBelmoorFile("../../x");
    EXPECT_FALSE(climbed.is_absolute());
    EXPECT_EQ(climbed.lexically_normal(), fs::path("x"));
}

TEST_F(FileUtilTest, SafeBelmoorFileErrors) {
    // The "?" element is not empty until it has been cleaned. Unlike the empty element in "a//b"
    // it is refused, since dropping it would make "a/?/b" and "a/b" the same file.
    expectFailure<platform::IllegalArgumentException>([] { FileUtil::safeBelmoorFile("a/?/b"); },
                                                      "collapsed elemnt");
    expectFailure<platform::IllegalArgumentException>([] { FileUtil::safeBelmoorFile("\xc3\xa4"); },
                                                      "collapsed elemnt");
    expectFailure<platform::IllegalArgumentException>([] { FileUtil::safeBelmoorFile("/etc/passwd"); },
                                                      "/etc/passwd isn't relative");
}

// ---- temporary files ----

// The number between the prefix and the suffix of a temporary name.
int64_t numberIn(const fs::path& p, const std::string& prefix, const std::string& suffix) {
    std::string name = p.filename().string();
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the name begins with the prefix.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_GE(name.size(), prefix.size() + suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << digits;
    // The expectations above record a failure but let the function run on, and std::stoll throws
    // on empty text, so a missing number is returned as -1.
    return digits.empty() ? -1 : std::stoll(digits);
}

TEST_F(FileUtilTest, TempFileBesideTarget) {
    fs::path downloads = home_.path() / "downloads";
    fs::create_directories(downloads);
    fs::path f = FileUtil::createTempFile(downloads / "movie.flv");
    EXPECT_EQ(f.parent_path(), downloads);
    numberIn(f, "movie.flv", ".tmp");
    EXPECT_TRUE(fs::is_regular_file(f));
    EXPECT_EQ(fs::file_size(f), 0u);

    // A two-letter name is too short to serve alone as the prefix and is extended with "belmoor",
    // giving "abbelmoor", the number and ".tmp".
    fs::path shortName = FileUtil::createTempFile(downloads / "ab");
    EXPECT_EQ(shortName.parent_path(), downloads);
    numberIn(shortName, "abbelmoor", ".tmp");
}

// The first file reveals the current number n. The next two names are then occupied by hand, so
// the second call has to step over n + 1 and n + 2 and settle on n + 3.
TEST_F(FileUtilTest, TempFileNumbersCountUpAndSkipTakenNames) {
    fs::path f1 = FileUtil::createTempFile(home_.path() / "video");
    int64_t n = numberIn(f1, "video", ".tmp");
    // The counter wraps at the int range; no test gets that far.
    ASSERT_LT(n, 1 << 20);
    for (int64_t k : {n + 1, n + 2}) std::ofstream(home_.path() / ("video" + std::to_string(k) + ".tmp")) << "taken";
    fs::path f2 = FileUtil::createTempFile(home_.path() / "video");
    EXPECT_EQ(numberIn(f2, "video", ".tmp"), n + 3);
    EXPECT_EQ(fs::file_size(f2), 0u);
    // Still the five bytes of "taken": a name in use is passed over, not truncated or replaced.
    EXPECT_EQ(fs::file_size(home_.path() / ("video" + std::to_string(n + 1) + ".tmp")), 5u);
}

TEST_F(FileUtilTest, TempFileWithoutTargetLiesInDataTmp) {
    // Neither the data directory nor its "tmp" exists at this point; both are made on the way.
    fs::path f = FileUtil::createTempFile(std::nullopt);
    EXPECT_EQ(f.parent_path(), data() / "tmp");
    numberIn(f, "belmoor", ".tmp");
    EXPECT_TRUE(fs::is_regular_file(f));
}

TEST_F(FileUtilTest, TempFileFallsBackFromAnUnusableTargetDirectory) {
    // The target's name is given up along with its directory: the fallback file starts with
    // "belmoor", not with "movie.flv".
    fs::path f = FileUtil::createTempFile(home_.path() / "missing" / "movie.flv");
    EXPECT_EQ(f.parent_path(), data() / "tmp");
    numberIn(f, "belmoor", ".tmp");
}

TEST_F(FileUtilTest, TempFileFallsBackToThePlatformDirectory) {
    // "tmp" exists but is no directory: creation in it fails.
    fs::create_directories(data());
    std::ofstream(data() / "tmp") << "x";
    fs::path f = FileUtil::createTempFile(std::nullopt);
    EXPECT_EQ(f.parent_path(), platformTmp_.path());

    // The data directory is a file: "tmp" below it cannot be made at all.
    fs::remove(data() / "tmp");
    // fs::remove takes a directory only when it is empty, so "tmp" had to go first.
    fs::remove(data());
    std::ofstream(data()) << "x";
    fs::path g = FileUtil::createTempFile(std::nullopt);
    EXPECT_EQ(g.parent_path(), platformTmp_.path());
}

TEST_F(FileUtilTest, TempFileFailsWhenNoDirectoryWorks) {
    // Closes off each place in turn: the data directory is a plain file, the platform directory
    // does not exist, and in the second call the target's own directory is missing as well.
    std::ofstream(data()) << "x";
    platform::ScopedSystemProperty badTmp("io.tmpdir", (home_.path() / "no" / "such").string());
    expectFailure<platform::IOException>([] { FileUtil::createTempFile(std::nullopt); },
                                         "Unable to create temp file");
    expectFailure<platform::IOException>([this] { FileUtil::createTempFile(home_.path() / "missing" / "m.flv"); },
                                         "Unable to create temp file");
}

TEST_F(FileUtilTest, AbstractTempFileNamesAreFreeAndNotCreated) {
    const fs::path dir = home_.path();
    fs::path a = FileUtil::createAbstractTempFile("part", ".dat", dir);
    EXPECT_EQ(a.parent_path(), dir);
    int64_t n = numberIn(a, "part", ".dat");
    EXPECT_FALSE(fs::exists(a));

    // The name handed out before is still free, yet the number moves on to n + 1, so two calls in
    // a row do not return the same path. A missing suffix adds nothing, not even ".tmp".
    fs::path b = FileUtil::createAbstractTempFile("part", std::nullopt, dir);
    EXPECT_EQ(b.filename(), "part" + std::to_string(n + 1));
    EXPECT_FALSE(fs::exists(b));

    // Taken names are passed over, also a link that points nowhere.
    std::ofstream(dir / ("part" + std::to_string(n + 2))) << "x";
    // fs::exists follows links and reports false for this one, so a check built on it alone would
    // hand out a name that is already taken.
    fs::create_symlink(dir / "nowhere", dir / ("part" + std::to_string(n + 3)));
    fs::path c = FileUtil::createAbstractTempFile("part", "", dir);
    EXPECT_EQ(c.filename(), "part" + std::to_string(n + 4));
}

TEST_F(FileUtilTest, AbstractTempFileArgumentErrors) {
    const fs::path dir = home_.path();
    expectFailure<platform::IllegalArgumentException>(
        [&] { FileUtil::createAbstractTempFile(std::nullopt, ".x", dir); }, "Prefix must be non-null");
    expectFailure<platform::IllegalArgumentException>(
        [] { FileUtil::createAbstractTempFile("p", ".x", std::nullopt); }, "Base dir must be non-null");
    // With everything missing the prefix is the one reported, which fixes the order of the
    // argument checks.
    expectFailure<platform::IllegalArgumentException>(
        [] { FileUtil::createAbstractTempFile(std::nullopt, std::nullopt, std::nullopt); }, "Prefix must be non-null");
}

// ---- delete ----

// The warning lines of the FileUtil logger while it lives.
class ScopedWarningCapture : public testsupport::LogCapture {
public:
    ScopedWarningCapture() : LogCapture("com.ravazivadazizod.util.FileUtil") {}
};

TEST_F(FileUtilTest, DeleteFilesAndTrees) {
    EXPECT_FALSE(FileUtil::deleteFile(std::nullopt));
    {
        ScopedWarningCapture warnings;
        // Deleting what is not there counts as a failure and is logged; the call with no path
        // above returns false as well.
        EXPECT_FALSE(FileUtil::deleteFile(home_.path() / "absent"));
        EXPECT_EQ(warnings.lines(),
                  std::vector<std::string>{"Unable to delete file " + (home_.path() / "absent").string()});
    }
    auto file = home_.write("one.txt", "1");
    EXPECT_TRUE(FileUtil::deleteFile(file));
    EXPECT_FALSE(fs::exists(file));

    home_.write("tree/a.txt", "a");
    home_.write("tree/sub/b.txt", "b");
    home_.write("tree/sub/deeper/c.txt", "c");
    fs::create_directories(home_.path() / "tree" / "empty");
    EXPECT_TRUE(FileUtil::deleteFile(home_.path() / "tree"));
    EXPECT_FALSE(fs::exists(home_.path() / "tree"));
}

TEST_F(FileUtilTest, DeleteRemovesLinksWithoutFollowingThem) {
    auto precious = home_.write("outside/precious.txt", "keep me");
    home_.write("outside/nested/also.txt", "keep me too");
    home_.write("tree/own.txt", "x");
    fs::create_directory_symlink(home_.path() / "outside", home_.path() / "tree" / "dirlink");
    fs::create_symlink(precious, home_.path() / "tree" / "filelink");

    EXPECT_TRUE(FileUtil::deleteFile(home_.path() / "tree"));
    // fs::exists on the path would follow a link and could report a dangling one as gone. Taking
    // the status of the entry itself shows whether the link was really removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.path() / "tree")));
    EXPECT_TRUE(fs::exists(precious));
    EXPECT_TRUE(fs::exists(home_.path() / "outside" / "nested" / "also.txt"));

    // A link handed over directly goes as a link too.
    fs::create_directory_symlink(home_.path() / "outside", home_.path() / "direct");
    EXPECT_TRUE(FileUtil::deleteFile(home_.path() / "direct"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.path() / "direct")));
    EXPECT_TRUE(fs::exists(precious));
}

// Makes a file impossible to delete for the life of the object: as root
// through the immutable attribute (permission bits do not stop root), else by
// taking write permission from its directory.
class Undeletable {
public:
    explicit Undeletable(fs::path file) : file_(std::move(file)) {
        if (geteuid() == 0) {
            active_ = setImmutable(true);
        } else {
            // Removing an entry needs write permission on its directory, not on the file. Read and
            // search permission stay, so the directory can still be listed and its entries
            // examined.
            fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            active_ = true;
        }
    }
    // The guard is a local of the test body and so is destroyed before the fixture's members,
    // which lifts the lock before the temporary home is cleaned up. If locking failed there is
    // nothing to undo.
    ~Undeletable() {
        if (!active_) return;
        if (geteuid() == 0)
            setImmutable(false);
        else
            fs::permissions(file_.parent_path(), fs::perms::owner_all);
    }
    bool active() const { return active_; }

private:
    // The set call replaces the whole flag word, so the current flags are read first and only the
    // immutable bit is changed. A false result means that the file could not be opened or that the
    // flags could not be read or written.
    bool setImmutable(bool on) {
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    fs::path file_;
    bool active_ = false;
};

TEST_F(FileUtilTest, DeleteGoesOnPastAnUndeletableEntry) {
    const fs::path tree = home_.path() / "tree";
    home_.write("tree/a.txt", "a");
    auto stuck = home_.write("tree/locked/stuck.txt", "s");
    // Directory order is not fixed, so there is a file on either side of "locked" by name, and
    // both must be gone whichever entry comes up first.
    home_.write("tree/z.txt", "z");
    Undeletable guard(stuck);
    if (!guard.active()) GTEST_SKIP() << "this file system cannot make a file undeletable for root";

    ScopedWarningCapture warnings;
    EXPECT_FALSE(FileUtil::deleteFile(tree));
    EXPECT_FALSE(fs::exists(tree / "a.txt"));
    EXPECT_FALSE(fs::exists(tree / "z.txt"));
    EXPECT_TRUE(fs::exists(stuck));
    // One warning for the file and one for each directory still holding it.
    EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"Unable to delete file " + stuck.string(),
                                                          "Unable to delete file " + (tree / "locked").string(),
                                                          "Unable to delete file " + tree.string()}));
}

// ---- directory usage ----

TEST_F(FileUtilTest, DirectoryUsageSumsAcceptedRegularFiles) {
    const fs::path root = home_.path() / "cache";
    home_.write("cache/a.dat", std::string(100, 'a'));
    home_.write("cache/skip.tmp", std::string(1000, 't'));
    home_.write("cache/sub/b.dat", std::string(20, 'b'));
    home_.write("cache/sub/deeper/c.dat", std::string(3, 'c'));
    fs::create_directories(root / "empty");

    std::set<std::string> visited;
    // 100 + 1000 + 20 + 3 bytes; an empty filter accepts every file. The four visited directories
    // are the root, "sub", "sub/deeper" and "empty".
    EXPECT_EQ(FileUtil::getDirectoryUsage(root, {}, visited), 1123);
    EXPECT_EQ(visited.size(), 4u);
    EXPECT_TRUE(visited.count(fs::canonical(root / "sub" / "deeper").string()));

    std::vector<std::pair<fs::path, std::string>> asked;
    // The set carries over between calls, and a directory found in it adds nothing. Without
    // clearing it the filtered sum would be 0, as the last check of this test shows.
    visited.clear();
    auto notTmp = [&](const fs::path& dir, const std::string& name) {
        asked.emplace_back(dir, name);
        // The length is tested first because the subtraction is unsigned and would wrap for names
        // shorter than four characters.
        return name.size() < 4 || name.substr(name.size() - 4) != ".tmp";
    };
    EXPECT_EQ(FileUtil::getDirectoryUsage(root, notTmp, visited), 123);
    EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(root / "sub", std::string("b.dat"))), asked.end());
    EXPECT_EQ(asked.size(), 4u);  // regular files only

    // Already visited: nothing more to count.
    EXPECT_EQ(FileUtil::getDirectoryUsage(root, {}, visited), 0);
}

TEST_F(FileUtilTest, DirectoryUsageCountsEachDirectoryOnceThroughLinks) {
    const fs::path root = home_.path() / "cache";
    home_.write("cache/a.dat", std::string(10, 'a'));
    home_.write("cache/sub/b.dat", std::string(5, 'b'));
    // "backToRoot" closes a loop and "alias" gives "sub" a second path. Directories are remembered
    // by their canonical path, so the loop ends and "sub" is counted once, whichever way it is
    // reached first.
    fs::create_directory_symlink(root, root / "sub" / "backToRoot");
    fs::create_directory_symlink(root / "sub", root / "alias");
    fs::create_symlink(root / "a.dat", root / "fileLink");

    std::set<std::string> visited;
    // A link to a file is followed like the file itself.
    EXPECT_EQ(FileUtil::getDirectoryUsage(root, {}, visited), 25);
    EXPECT_EQ(visited.size(), 2u);
}

TEST_F(FileUtilTest, DirectoryUsageOfMissingOrPlainFilesIsZero) {
    std::set<std::string> visited;
    EXPECT_EQ(FileUtil::getDirectoryUsage(home_.path() / "absent", {}, visited), 0);
    EXPECT_EQ(FileUtil::getDirectoryUsage(home_.write("f", "12345"), {}, visited), 0);
    EXPECT_TRUE(visited.empty());
}

// ---- skipFully ----

// Refuses to skip, so that every byte must be read; records the read sizes.
class NoSkipStream : public platform::ByteArrayInputStream {
public:
    using ByteArrayInputStream::ByteArrayInputStream;
    using ByteArrayInputStream::read;
    // A result of 0 does not mean the end of the stream; it forces the caller to fall back to
    // reading.
    int64_t skip(int64_t) override { return 0; }
    // Declaring this overload would hide the base's other reads, among them the one without
    // arguments that the tests call, hence the using line above.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        requested.push_back(len);
        return ByteArrayInputStream::read(buf, off, len);
    }
    std::vector<int32_t> requested;
};

// The byte at offset i is the last digit of i, so the next byte read after a skip shows where the
// stream stands.
std::string digits(size_t n) {
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
}

TEST(FileUtilSkip, SkipsExactly) {
    platform::ByteArrayInputStream in(digits(30));
    FileUtil::skipFully(in, 0);
    FileUtil::skipFully(in, -5);
    EXPECT_EQ(in.read(), '0');
    // The zero and negative skips moved nothing, and the read took offset 0. Twelve more bytes
    // lead from offset 1 to 13, whose digit is '3'.
    FileUtil::skipFully(in, 12);
    EXPECT_EQ(in.read(), '3');
}

TEST(FileUtilSkip, ReadsWhereTheStreamWillNotSkip) {
    NoSkipStream in(digits(2600));
    FileUtil::skipFully(in, 2105);
    // 1024 + 1024 + 57 = 2105. The last request is cut to what remains; a full block there would
    // swallow bytes beyond the skip, and the next read would not give '5'.
    EXPECT_EQ(in.requested, (std::vector<int32_t>{1024, 1024, 57}));
    EXPECT_EQ(in.read(), '5');
}

TEST(FileUtilSkip, EndOfStreamFails) {
    platform::ByteArrayInputStream in(std::string("abcd"));
    // The message carries the number of bytes really passed before the end, whether they were
    // skipped, as here, or read, as in the second case.
    expectFailure<platform::EOFException>([&] { FileUtil::skipFully(in, 10); }, "Expected 10, got 4");
    NoSkipStream slow(digits(1500));
    expectFailure<platform::EOFException>([&] { FileUtil::skipFully(slow, 4000); }, "Expected 4000, got 1500");
}

}  // namespace

namespace {

using Call = testsupport::SyncRecorder::Call;

// The durable rename: the file synced before it is renamed, both directories
// after; an existing destination replaced in one step; a failed rename
// changes nothing and says why.
TEST_F(FileUtilTest, RenameDurablySyncsAroundTheRename) {
    // The recorded calls are compared with canonical paths, which matters when the temporary
    // directory is itself reached through a link.
    const fs::path base = fs::canonical(home_.path());
    const fs::path from = home_.write("a/file.txt", "new");
    const fs::path to = home_.write("b/file.txt", "old");
    {
        testsupport::SyncRecorder recorder(base);
        FileUtil::renameDurably(from, to);
        // If the rename came first, a crash could leave the new name pointing at contents that
        // were not yet written out.
        const long synced = recorder.indexOf(Call{"fsync", base / "a" / "file.txt", {}});
        const long renamed = recorder.indexOf(Call{"rename", base / "a" / "file.txt", base / "b" / "file.txt"});
        EXPECT_GE(synced, 0) << recorder.describe();
        EXPECT_GT(renamed, synced) << recorder.describe();
        // A rename changes the entries of two directories: "b" gains the name and "a" loses it.
        // Only syncs after the rename make that lasting, so an earlier one does not count. Which
        // of the two comes first is left open.
        EXPECT_GT(recorder.indexOf(Call{"fsync", base / "b", {}}, renamed), renamed) << recorder.describe();
        EXPECT_GT(recorder.indexOf(Call{"fsync", base / "a", {}}, renamed), renamed) << recorder.describe();
    }
    EXPECT_FALSE(fs::exists(from));
    std::ifstream in(to);
    EXPECT_EQ("new", std::string(std::istreambuf_iterator<char>(in), {}));

    const fs::path other = home_.write("c/other.txt", "stays");
    const fs::path blocked = home_.path() / "c" / "dir";
    // A plain file cannot be renamed over a directory, so this attempt fails for any user, root
    // included.
    fs::create_directories(blocked / "inside");
    std::string message;
    try {
        FileUtil::renameDurably(other, blocked);
    } catch (const platform::IOException& e) {
        message = e.what();
    }
    // Only the start of the message is compared, because the reason after the colon comes from the
    // system.
    EXPECT_EQ(0u, message.rfind(other.string() + " -> " + blocked.string() + ": ", 0)) << message;
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(blocked / "inside"));
    EXPECT_THROW(FileUtil::syncDirectory(home_.path() / "missing"), platform::IOException);
}

}  // namespace
