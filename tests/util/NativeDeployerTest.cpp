/*
 * These tests cover how a native library listed in bundled properties is picked for the platform,
 * copied below the user's home directory, verified and loaded. The fixture points "user.home" at a
 * temporary directory and replaces the pause before a copy with a counter, so a test can tell a
 * new copy from a reused one. Most outcomes are checked twice, through the returned path and
 * through the captured log lines. Resource stores built in memory stand for good, incomplete and
 * malformed lists, while the engine's own resources supply a real library.
 */
#include "util/NativeDeployer.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Resources.h"
#include "platform/SystemProperties.h"
#include "support/TempDir.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::Resources;
using util::NativeDeployer;

// Collects every line of one logger (debug included) while it lives, and
// keeps them off the console.
class LogCapture : public log4cxx::AppenderSkeleton {
public:
    void close() override {}
    // No layout is needed because append() stores the rendered message itself, without level, time
    // or logger name.
    bool requiresLayout() const override { return false; }
    std::vector<std::string> lines() {
        // Returns a copy made under the lock, so callers can search it while further lines are
        // logged.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) {
        // Goes through lines() and takes no lock of its own: the mutex is not recursive, and
        // locking it here first would deadlock.
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool hasPrefix(const std::string& prefix) {
        for (const auto& line : lines()) {
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(event->getRenderedMessage());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Attaches a capture to the named logger for one scope and puts the logger's settings back at the
// end. Loggers are shared by the whole process, so a changed level or additivity would otherwise
// leak into later tests.
class ScopedLogCapture {
public:
    // The initialisers save the old level and additivity before the body changes them. The level
    // may be null, meaning that it is inherited, and giving the null back restores that
    // inheritance.
    explicit ScopedLogCapture(const std::string& name)
        : logger_(platform::Logging::getLogger(name)),
          capture_(std::make_shared<LogCapture>()),
          level_(logger_->getLevel()),
          additive_(logger_->getAdditivity()) {
        logger_->setLevel(log4cxx::Level::getDebug());
        // Without this the lines would also travel up to the appenders of parent loggers, such as
        // the console.
        logger_->setAdditivity(false);
        logger_->addAppender(capture_);
    }
    // Detaches the capture first, so nothing more is recorded while the old settings return.
    ~ScopedLogCapture() {
        logger_->removeAppender(capture_);
        logger_->setAdditivity(additive_);
        logger_->setLevel(level_);
    }
    LogCapture& operator*() { return *capture_; }
    LogCapture* operator->() { return capture_.get(); }

private:
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<LogCapture> capture_;
    log4cxx::LevelPtr level_;
    bool additive_;
};

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened yields an
// empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Uses lstat, so a symbolic link gives its own inode and not its target's. 0 stands for a failed
// call.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "user.home" at a fresh directory; the pause before a copy is counted
// instead of slept, so the count tells how many copies were written.
class NativeDeployerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The replacement captures this fixture, so TearDown must put the old sleeper back before
        // the fixture is destroyed. The expected pause is checked on each call.
        oldSleeper_ = NativeDeployer::setSleeper([this](int64_t millis) {
            EXPECT_EQ(millis, NativeDeployer::WRITE_PAUSE_MILLIS);
            ++writes_;
        });
    }
    void TearDown() override { NativeDeployer::setSleeper(oldSleeper_); }

    fs::path data() const { return home_.path() / ".korvane"; }

    // The engine's own resource path of the sparse-file library on this
    // platform, or empty when the list names none for it.
    static std::string sparseResource() {
        // Looks up the entry by library name in the list for the running platform. Callers skip
        // their test on an empty result, since the list need not cover every platform.
        auto libs = NativeDeployer::findLibraries(Resources::getEngineResources());
        auto it = libs.find("sparsefileutil");
        return it == libs.end() ? std::string() : it->second;
    }

    // Must stay declared before homeProperty_, whose initialiser reads this directory's path.
    // Members are built in declaration order and destroyed in reverse.
    testsupport::TempDir home_{"deployer-home"};
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    NativeDeployer::Sleeper oldSleeper_;
    int writes_ = 0;
};

TEST(NativeDeployerOsArchTest, PlatformKeys) {
    struct Case {
        std::string os, arch, key;
    };
    // Names starting with "Windows " share one key whatever the architecture. Otherwise the key is
    // the lower-cased system name, a hyphen and the architecture, with i386 turned into x86:
    // "Linux" and "i386" give "linux-x86".
    const std::vector<Case> cases = {
        {"Windows XP", "x86", "win32"},
        {"Windows 2000", "amd64", "win32"},
        {"Windows", "x86", "windows-x86"},  // no space after the name: not the win32 rule
        {"Linux", "amd64", "linux-amd64"},
        {"Linux", "i386", "linux-x86"},
        {"Linux", "AMD64", "linux-amd64"},
        {"Linux", "aarch64", "linux-aarch64"},
        {"Mac OS X", "ppc", "mac os x-ppc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeDeployer::computeOsArch(c.os, c.arch), c.key) << c.os << " / " << c.arch;
    }
    EXPECT_EQ(NativeDeployer::OS_ARCH(),
              NativeDeployer::computeOsArch(platform::SystemProperties::getProperty("os.name", ""),
                                            platform::SystemProperties::getProperty("os.arch", "")));
}

TEST(NativeDeployerListTest, ShippedListByPlatform) {
    const Resources& engine = Resources::getEngineResources();
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(NativeDeployer::findLibraries(engine, "win32"),
              (Map{{"proxyconfig", "lib/win32/proxyconfig.dll"}, {"sparsefileutil", "lib/win32/sparsefileutil.dll"}}));
    EXPECT_EQ(NativeDeployer::findLibraries(engine, "linux-amd64"),
              (Map{{"proxyconfig", "lib/linux-amd64/libproxyconfig.so"},
                   {"sparsefileutil", "lib/linux-amd64/libsparsefileutil.so"}}));
    // A well-formed key that no entry uses gives an empty map, not an error.
    EXPECT_TRUE(NativeDeployer::findLibraries(engine, "windows-x86").empty());
    // Whatever the list names for the running platform, the engine carries.
    for (const auto& [name, path] : NativeDeployer::findLibraries(engine)) {
        EXPECT_TRUE(engine.contains(path)) << name << " -> " << path;
    }
}

TEST(NativeDeployerListTest, ListsAreTrimmedAndLaterOnesWin) {
    Resources store;
    // The key list has blanks around its names and an empty item after "b", and one osarch value
    // ends in a space. All of these must be trimmed or skipped for "test-arch" to match.
    store.add("lib/native.properties",
              "# first list\n"
              "com.ravazivadazizod.native.keys =  a , b,,\n"
              "com.ravazivadazizod.native.a.osarch= test-arch \n"
              "com.ravazivadazizod.native.a.name=liba\n"
              "com.ravazivadazizod.native.a.path=lib/t/a.so\n"
              "com.ravazivadazizod.native.b.osarch=other\n"
              "com.ravazivadazizod.native.b.name=libb\n"
              "com.ravazivadazizod.native.b.path=lib/o/b.so\n");
    // A second resource under the same path is read as well, not instead. Its "liba" overrides the
    // first list's, while "libb" from the first list survives. The CRLF line ends must not end up
    // in the values.
    store.add("lib/native.properties",
              "com.ravazivadazizod.native.keys=c\r\n"
              "com.ravazivadazizod.native.c.osarch=test-arch\r\n"
              "com.ravazivadazizod.native.c.name=liba\r\n"
              "com.ravazivadazizod.native.c.path=lib/t/a2.so\r\n");
    // Would fail as an incomplete list if it were read; it is passed over because its path
    // differs.
    store.add("lib/other.properties", "com.ravazivadazizod.native.keys=broken\n");
    EXPECT_EQ(NativeDeployer::findLibraries(store, "test-arch"),
              (std::map<std::string, std::string>{{"liba", "lib/t/a2.so"}}));
    EXPECT_EQ(NativeDeployer::findLibraries(store, "other"),
              (std::map<std::string, std::string>{{"libb", "lib/o/b.so"}}));
    // Having no list at all is fine and gives an empty map, unlike a list without its keys line,
    // which throws.
    EXPECT_TRUE(NativeDeployer::findLibraries(Resources(), "test-arch").empty());
}

TEST(NativeDeployerListTest, IncompleteListsFail) {
    // The entry is for "elsewhere" while the lookup asks for "test-arch", so a missing line must
    // fail even in an entry for another platform.
    const std::string full = "com.ravazivadazizod.native.keys=k\n"
                             "com.ravazivadazizod.native.k.osarch=elsewhere\n"
                             "com.ravazivadazizod.native.k.name=n\n"
                             "com.ravazivadazizod.native.k.path=lib/n.so\n";
    auto without = [&](const std::string& key) {
        std::string text;
        std::istringstream lines(full);
        for (std::string line; std::getline(lines, line);) {
            // Drops the one line that begins with the key and "=". Including "=" keeps a key from
            // matching a longer one that starts the same way.
            if (line.rfind(key + "=", 0) != 0) text += line + "\n";
        }
        return text;
    };
    for (std::string key : {"com.ravazivadazizod.native.keys", "com.ravazivadazizod.native.k.osarch",
                            "com.ravazivadazizod.native.k.name", "com.ravazivadazizod.native.k.path"}) {
        Resources store;
        store.add("lib/native.properties", without(key));
        try {
            NativeDeployer::findLibraries(store, "test-arch");
            ADD_FAILURE() << "no failure without " << key;
        } catch (const platform::IOException& e) {
            // The message has to name the missing key, so that a broken list can be mended from
            // the log alone.
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
}

TEST_F(NativeDeployerTest, DeploysOnceThenFindsTheIdenticalCopy) {
    std::string resource = sparseResource();
    if (resource.empty()) GTEST_SKIP() << "the list names no sparsefileutil for " << NativeDeployer::OS_ARCH();
    const fs::path expected = data() / resource;
    // Dereferenced without a check: the list names this resource, and another test demands that
    // the engine carries what the list names.
    const auto bytes = *Resources::getEngineResources().getBytes(resource);
    {
        ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
        auto path = NativeDeployer::getLibraryPath(Resources::getEngineResources(), "sparsefileutil");
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, expected);
        EXPECT_EQ(readFile(*path), std::string(bytes.begin(), bytes.end()));
        // One pause means one copy written.
        EXPECT_EQ(writes_, 1);
        EXPECT_TRUE(log->has("Extracting library " + resource));
        EXPECT_TRUE(log->hasPrefix("Extract " + expected.string() + " took "));
        EXPECT_TRUE(log->has("Returning resource path " + expected.string()));
    }
    // The temporary sibling is gone.
    std::vector<std::string> names;
    // The copy is written next to its destination first. Listing the directory shows that just the
    // final file is left.
    for (const auto& entry : fs::directory_iterator(expected.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{expected.filename()});

    const ino_t inode = inodeOf(expected);
    // A new capture starts empty, so the line checked below must come from the second call.
    ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
    auto again = NativeDeployer::getLibraryPath(Resources::getEngineResources(), "sparsefileutil");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, expected);
    EXPECT_EQ(writes_, 1) << "an identical copy is not written again";
    // The count alone would miss a file replaced without the pause; an unchanged inode shows that
    // the same file is still in place.
    EXPECT_EQ(inodeOf(expected), inode);
    EXPECT_TRUE(log->has("Currently exported resource " + expected.string() + " does not need update"));
}

TEST_F(NativeDeployerTest, ReplacesDamagedCopiesAndLinks) {
    Resources store;
    store.add("lib/native.properties", "com.ravazivadazizod.native.keys=k\n"
                                       "com.ravazivadazizod.native.k.osarch=" +
                                           NativeDeployer::OS_ARCH() +
                                           "\n"
                                           "com.ravazivadazizod.native.k.name=demo\n"
                                           "com.ravazivadazizod.native.k.path=lib/test/demo.bin\n");
    store.add("lib/test/demo.bin", "the shipped bytes");
    const fs::path dest = data() / "lib" / "test" / "demo.bin";

    // Puts an outdated file at the destination, so existence alone must not be enough to accept
    // it: the content has to be compared.
    home_.write(".korvane/lib/test/demo.bin", "an older version");
    EXPECT_EQ(NativeDeployer::getLibraryPath(store, "demo"), dest);
    EXPECT_EQ(readFile(dest), "the shipped bytes");
    EXPECT_EQ(writes_, 1);

    // A link, even to identical bytes, is replaced and what it names is left alone.
    fs::path elsewhere = home_.write("elsewhere.bin", "the shipped bytes");
    fs::remove(dest);
    // The link's target has the right bytes, so a comparison that followed it would accept it. The
    // count going from 1 to 2 shows that a real file was written instead.
    fs::create_symlink(elsewhere, dest);
    EXPECT_EQ(NativeDeployer::getLibraryPath(store, "demo"), dest);
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(readFile(dest), "the shipped bytes");
    EXPECT_EQ(readFile(elsewhere), "the shipped bytes");
    EXPECT_EQ(writes_, 2);

    // Something that cannot be replaced: the warning, and nothing to load.
    fs::remove(dest);
    // Writing a file below demo.bin turns the destination into a directory that is not empty,
    // which a plain delete cannot remove.
    home_.write(".korvane/lib/test/demo.bin/inside", "x");
    ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
    // Failure to clear the destination is logged and reported as no path, not thrown, and the
    // directory's content must survive the attempt.
    EXPECT_EQ(NativeDeployer::getLibraryPath(store, "demo"), std::nullopt);
    EXPECT_TRUE(log->has("Could not delete existing library object " + dest.string() +
                         ", please shutdown all running applications that may have it open"));
    EXPECT_TRUE(log->has("Could not get resource path for demo"));
    EXPECT_TRUE(fs::exists(dest / "inside"));
}

TEST_F(NativeDeployerTest, UnlistedMissingAndMalformedEntriesGiveNothing) {
    Resources store;
    // Both entries match the running platform, so each lookup gets past the list. "gone" names a
    // resource the store lacks, and "abs" has an absolute path.
    store.add("lib/native.properties", "com.ravazivadazizod.native.keys=gone,abs\n"
                                       "com.ravazivadazizod.native.gone.osarch=" +
                                           NativeDeployer::OS_ARCH() +
                                           "\n"
                                           "com.ravazivadazizod.native.gone.name=gone\n"
                                           "com.ravazivadazizod.native.gone.path=lib/none/gone.so\n"
                                           "com.ravazivadazizod.native.abs.osarch=" +
                                           NativeDeployer::OS_ARCH() +
                                           "\n"
                                           "com.ravazivadazizod.native.abs.name=abs\n"
                                           "com.ravazivadazizod.native.abs.path=/etc/abs.so\n");
    {
        ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
        // A name that is not listed is logged as "No libraries", the same line as for a list that
        // cannot be read.
        EXPECT_EQ(NativeDeployer::getLibraryPath(store, "unknown"), std::nullopt);
        EXPECT_TRUE(log->has("No libraries"));
    }
    {
        ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
        EXPECT_EQ(NativeDeployer::getLibraryPath(store, "gone"), std::nullopt);
        EXPECT_TRUE(log->has("Could not get resource URL for lib/none/gone.so"));
        EXPECT_TRUE(log->has("Could not get resource path for gone"));
    }
    {
        ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
        // The exception for the absolute path is caught inside getLibraryPath and logged, so the
        // caller simply gets no library.
        EXPECT_EQ(NativeDeployer::getLibraryPath(store, "abs"), std::nullopt);
        EXPECT_TRUE(log->hasPrefix("Caught exception getting resource path for abs "));
    }
    {
        Resources broken;
        // Key "k" is announced without its osarch, name and path, so reading the list throws. The
        // lookup logs that and carries on as if there were no libraries, which explains the two
        // lines.
        broken.add("lib/native.properties", "com.ravazivadazizod.native.keys=k\n");
        ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
        EXPECT_EQ(NativeDeployer::getLibraryPath(broken, "k"), std::nullopt);
        EXPECT_TRUE(log->hasPrefix("Caught exception getting libraries "));
        EXPECT_TRUE(log->has("No libraries"));
    }
    // No pause was counted in any of the cases, so none of them came as far as writing a copy.
    EXPECT_EQ(writes_, 0);
    EXPECT_FALSE(fs::exists(data() / "lib" / "none" / "gone.so"));

    try {
        // Called directly, this lower-level method lets the exception out, in contrast to
        // getLibraryPath above.
        NativeDeployer::getLocalResourcePath(store, "/etc/abs.so");
        ADD_FAILURE() << "an absolute path was taken";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "/etc/abs.so isn't relative");
    }
}

TEST_F(NativeDeployerTest, LoadsTheCheckedFileNotWhatThePathNamesLater) {
    std::string resource = sparseResource();
    if (resource.empty()) GTEST_SKIP() << "the list names no sparsefileutil for " << NativeDeployer::OS_ARCH();
    auto deployed = NativeDeployer::deployLibrary(Resources::getEngineResources(), "sparsefileutil");
    ASSERT_TRUE(deployed.has_value());
    EXPECT_EQ(deployed->getPath(), data() / resource);

    // Someone swaps the file after the check.
    fs::path swap = home_.write("swap.so", "not a library");
    // The rename puts another file under the same path. If load() opened the path anew, it would
    // get this text and fail.
    fs::rename(swap, deployed->getPath());

    void* handle = deployed->load();
    ASSERT_NE(handle, nullptr);
    // Finding a symbol of the real library proves that the verified content was loaded, not just
    // that some handle came back.
    EXPECT_NE(::dlsym(handle, "querySparseFlag"), nullptr);
}

// Fails on the first read; remembers whether it was closed.
class FailingStream : public platform::InputStream {
public:
    using InputStream::read;
    // Throws before giving any byte, so computing the digest fails at its first read through this
    // overload.
    int32_t read(uint8_t*, int32_t, int32_t) override { throw platform::IOException("disk on fire"); }
    void close() override { closed = true; }
    bool closed = false;
};

TEST(NativeDeployerDigestTest, Md5OfStreams) {
    struct Case {
        std::string content, digest;
    };
    // The empty string checks that a stream without data still has a digest. The 20000 bytes
    // arrive as 8192, 8192 and 3616, so the digest must be carried across reads and the last,
    // partly filled piece counted by its true length.
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(20000, 'a'), "9bb57f821953f3c232116e38badc8e96"},  // several 8192-byte pieces
    };
    for (const auto& c : cases) {
        platform::ByteArrayInputStream in(c.content);
        EXPECT_EQ(NativeDeployer::computeDigest(in), c.digest) << c.content.size() << " bytes";
    }

    FailingStream failing;
    ScopedLogCapture log("com.ravazivadazizod.util.NativeDeployer");
    // A read failure gives no digest instead of an exception, so callers must handle the empty
    // result.
    EXPECT_EQ(NativeDeployer::computeDigest(failing), std::nullopt);
    // computeDigest closes the stream it is given, even when reading fails, so a caller cannot go
    // on using the stream afterwards.
    EXPECT_TRUE(failing.closed);
    EXPECT_TRUE(log->has("Caught exception computing MD5 digest IOException: disk on fire"));
}

}  // namespace
