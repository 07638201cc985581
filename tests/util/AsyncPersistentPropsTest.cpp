/*
 * Checks a string table that is kept in memory and rewritten to a properties file by a background
 * writer. The format tests call parse, render and escape directly; the others drive a whole table
 * and compare the file, read back through slurp and parsed, with the rewrite count. The clock
 * fixture gives the table a time that only the test moves, which tells delayed writes from those
 * made by flush, close or destruction. Failures are provoked by a directory in the temporary
 * file's place, and crashes by stopping a child process while it rewrites.
 */
#include "util/AsyncPersistentProps.h"

#include "platform/Exception.h"
#include "support/SyncRecorder.h"
#include "support/TempDir.h"
#include "support/TestChild.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using util::AsyncPersistentProps;
using Table = AsyncPersistentProps::Table;

namespace {

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened reads as empty
// text, not as an error.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Table parsed(const std::string& text) {
    Table table;
    AsyncPersistentProps::parse(text, table);
    return table;
}

using testsupport::eventually;

// The time zone may be any text without a blank. Tests use regex_match, so a file passes only if
// it holds this line and nothing else.
const std::regex dateLine(
    "#(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [^ ]+ [0-9]{4}\n");

// A table whose clock stands still until the test moves it.
struct AsyncPersistentPropsClockTest : ::testing::Test {
    testsupport::TempDir dir{"props"};
    std::filesystem::path file = dir / "download.jnl";
    // Atomic because the writer thread reads it through the clock function while the test moves
    // it.
    std::atomic<int64_t> now{1'000'000};
    static constexpr int64_t INTERVAL = 20;
    // The clock function captures the fixture, so a table must not outlive it. Tables held in a
    // test's body are destroyed before the fixture is.
    std::unique_ptr<AsyncPersistentProps> make() {
        return std::make_unique<AsyncPersistentProps>(file, INTERVAL, [this] { return now.load(); });
    }
};

}  // namespace

TEST(AsyncPersistentPropsFormat, EscapesEachCharacterKind) {
    struct Case {
        std::string key, value, line;
    };
    // Blanks are escaped inside a key, but in a value only the leading one is: " lead and trail  "
    // starts with a backslash and keeps its other blanks bare. A character above U+FFFF becomes
    // two UTF-16 halves, so the four bytes f0 9f 98 80 are written as D83D and DE00.
    const Case cases[] = {
        {"file", "C:\\cache\\a b.dat", "file=C\\:\\\\cache\\\\a b.dat"},
        {"bytes", "0-99,200-)", "bytes=0-99,200-)"},
        {"a b", " lead and trail  ", "a\\ b=\\ lead and trail  "},
        {"k=:#!", "=:#!", "k\\=\\:\\#\\!=\\=\\:\\#\\!"},
        {"ctl", "\t\n\r\f\x01\x7f", "ctl=\\t\\n\\r\\f\\u0001\\u007F"},
        {"caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80", "caf\\u00E9=\\u20AC \\uD83D\\uDE00"},
        {"", "", "="},
    };
    for (const auto& c : cases) {
        std::string out;
        AsyncPersistentProps::render(Table{{c.key, c.value}}, "DATE", out);
        EXPECT_EQ(out, "#DATE\n" + c.line + "\n") << c.key;
        // The exact text pins the format, and reading it back shows that parse undoes each escape.
        Table back = parsed(out);
        ASSERT_EQ(back.size(), 1u) << c.key;
        EXPECT_EQ(back.begin()->first, c.key);
        EXPECT_EQ(back.begin()->second, c.value);
    }
}

TEST(AsyncPersistentPropsFormat, ReadsTheWiderForms) {
    struct Case {
        const char* name;
        std::string text;
        Table expected;
    };
    // A single backslash at the end of a line joins the next one, without its leading blanks, so
    // ab, cd and ef become abcdef. Two backslashes are one escaped backslash, so x ends on its own
    // line as 1 and a backslash. Only one = or : is used up as separator together with the blanks
    // around it, which is why d keeps "=4". Half a surrogate pair turns into U+FFFD.
    const Case cases[] = {
        {"crlf and cr", "a=1\r\nb=2\rc=3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"comments and blanks", "# x=1\n  ! y=2\n\n   \t\nz=3", {{"z", "3"}}},
        {"separators", "a:1\nb 2\nc \t = 3\nd=  =4\ne\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "=4"}, {"e", ""}}},
        {"continuation", "long=ab\\\n    cd\\\r\n\tef\nx=1\\\\\ny=2",
         {{"long", "abcdef"}, {"x", "1\\"}, {"y", "2"}}},
        {"comment never continues", "#c\\\nk=v\n", {{"k", "v"}}},
        {"escaped key characters", "a\\=b\\ c=d\n", {{"a=b c", "d"}}},
        {"unicode escapes any case", "k=\\u00e9\\u00C9\\uD83D\\uDE00\\q\n",
         {{"k", "\xc3\xa9\xc3\x89\xf0\x9f\x98\x80q"}}},
        {"raw latin-1 bytes", "k\xe9=\xff\n", {{"k\xc3\xa9", "\xc3\xbf"}}},
        {"lone surrogate", "k=\\uD800x\n", {{"k", "\xef\xbf\xbdx"}}},
        {"later line wins", "k=1\nk=2\n", {{"k", "2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
}

TEST(AsyncPersistentPropsFormat, MalformedUnicodeEscapeFails) {
    // The first text has a G among its four digits, the second ends after two.
    for (const char* text : {"k=\\u12G4\n", "k=\\u12\n"}) {
        try {
            parsed(text);
            // Reached only if parse did not throw. Unlike FAIL, this does not leave the test, so
            // the other text is still tried.
            ADD_FAILURE() << text;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Malformed \\uxxxx encoding.");
        }
    }
}

TEST(AsyncPersistentPropsFormat, InvalidUtf8IsWrittenAsLatin1) {
    std::string out;
    // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the end of the text cuts
    // off, so each byte is written as a character of its own.
    AsyncPersistentProps::escape("a\xff\xc3", false, out);
    EXPECT_EQ(out, "a\\u00FF\\u00C3");
}

TEST(AsyncPersistentPropsTest, MissingFileIsCreatedWithOnlyTheDateLine) {
    testsupport::TempDir dir{"props"};
    auto file = dir / "new.props";
    AsyncPersistentProps props(file);
    EXPECT_TRUE(std::regex_match(slurp(file), dateLine)) << slurp(file);
    // The constructor's own write counts, so tests that start without a file begin at 1.
    EXPECT_EQ(props.getRewriteCount(), 1);
}

TEST(AsyncPersistentPropsTest, ExistingFileIsLoadedAndSurvivesReopening) {
    testsupport::TempDir dir{"props"};
    // Blanks after the separator are skipped, so the escaped blank marks where the value of lead
    // begins. The blanks after it, including the last one, belong to the value.
    auto file = dir.write("t.props", "#old\r\nname=caf\\u00E9\r\nlead=\\  x \r\n");
    {
        AsyncPersistentProps props(file);
        // Loading an existing file does not write it.
        EXPECT_EQ(props.getRewriteCount(), 0);
        EXPECT_EQ(props.getProperty("name"), "caf\xc3\xa9");
        EXPECT_EQ(props.getProperty("lead"), "  x ");
        // setProperty returns the value it replaces, or nullopt for a new key.
        EXPECT_EQ(props.setProperty("name", "tea \xe2\x82\xac"), "caf\xc3\xa9");
        EXPECT_EQ(props.setProperty("fresh", "1"), std::nullopt);
        props.close();
    }
    std::string text = slurp(file);
    // Everything outside ASCII must have been written as an escape.
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    AsyncPersistentProps again(file);
    EXPECT_EQ(again.getProperty("name"), "tea \xe2\x82\xac");
    EXPECT_EQ(again.getProperty("lead"), "  x ");
    EXPECT_EQ(again.getProperty("fresh"), "1");
}

TEST(AsyncPersistentPropsTest, MalformedFileFailsConstruction) {
    testsupport::TempDir dir{"props"};
    auto file = dir.write("bad.props", "k=\\uXYZW\n");
    // The variable needs its name: AsyncPersistentProps(file) alone as a statement would declare a
    // variable called file and not open the table.
    EXPECT_THROW(AsyncPersistentProps props(file), platform::IllegalArgumentException);
}

TEST_F(AsyncPersistentPropsClockTest, BurstOfChangesIsWrittenOnceAfterTheInterval) {
    auto props = make();
    ASSERT_EQ(props->getRewriteCount(), 1);
    for (int i = 0; i < 10; ++i) props->setProperty("k" + std::to_string(i), std::to_string(i));
    // The clock has not moved, so the writer keeps waiting however long it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * INTERVAL));
    EXPECT_EQ(props->getRewriteCount(), 1);

    // Landing exactly on the interval is enough to make the write due. The writer has to notice
    // the moved clock by itself, hence the polling.
    now += INTERVAL;
    ASSERT_TRUE(eventually([&] { return props->getRewriteCount() >= 2; }));
    Table onDisk = parsed(slurp(file));
    // The size is checked first, because looking up a missing key with [] would add it.
    EXPECT_EQ(onDisk.size(), 10u);
    EXPECT_EQ(onDisk["k9"], "9");

    // Nothing changes, so nothing is written, however much time passes.
    now += 100 * INTERVAL;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * INTERVAL));
    EXPECT_EQ(props->getRewriteCount(), 2);
}

TEST_F(AsyncPersistentPropsClockTest, FlushWritesAtOnceAndCloseOnlyWhenChanged) {
    auto props = make();
    props->flush();  // even without a change
    EXPECT_EQ(props->getRewriteCount(), 2);
    props->setProperty("k", "v");
    props->close();  // the clock stands still: only close can have written it
    EXPECT_EQ(props->getRewriteCount(), 3);
    EXPECT_EQ(parsed(slurp(file))["k"], "v");

    try {
        props->setProperty("k", "w");
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Sorry, we're closed");
    }
    // A closed table can still be read, while flush and close on it do nothing, so the count stays
    // at 3.
    EXPECT_EQ(props->getProperty("k"), "v");
    props->flush();
    props->close();
    EXPECT_EQ(props->getRewriteCount(), 3);

    // The file exists by now, so this table loads it without writing and has nothing to write on
    // close.
    auto unchanged = make();
    int64_t before = unchanged->getRewriteCount();
    unchanged->close();
    EXPECT_EQ(unchanged->getRewriteCount(), before);
}

TEST_F(AsyncPersistentPropsClockTest, ClearEmptiesTheTableAsAChange) {
    auto props = make();
    props->setProperty("a", "1");
    props->setProperty("b", "2");
    // Puts both entries on disk first, so the last check cannot pass on a file that never held
    // them.
    props->flush();
    props->clear();
    EXPECT_EQ(props->getProperty("a"), std::nullopt);
    props->close();  // clear counts as a change, so close writes it
    EXPECT_TRUE(std::regex_match(slurp(file), dateLine)) << slurp(file);
    try {
        props->clear();
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Sorry, we're closed");
    }
}

TEST_F(AsyncPersistentPropsClockTest, DestructionWritesPendingChange) {
    // The temporary owner dies at the end of this statement, so the destructor has finished before
    // the file is read.
    make()->setProperty("k", "v");
    EXPECT_EQ(parsed(slurp(file))["k"], "v");
}

TEST(AsyncPersistentPropsTest, WriterErrorClosesTableAndIsRaisedAgain) {
    testsupport::TempDir dir{"props"};
    auto file = dir / "t.props";
    // With an interval of 0 the writer acts on a change without any clock being moved, so its
    // error comes up soon.
    AsyncPersistentProps props(file, 0);
    std::string original = slurp(file);
    // The temporary file's name is taken by a directory: every rewrite fails,
    // whoever runs the process.
    std::filesystem::create_directory(dir / "t.props.tmp");
    props.setProperty("k", "v");
    std::string message;
    // The rewrite fails on the writer's thread, so setProperty may still succeed a few times. The
    // call is repeated until it raises the stored error.
    ASSERT_TRUE(eventually([&] {
        try {
            props.setProperty("k", "v");
            return false;
        } catch (const platform::IllegalStateException& e) {
            message = e.what();
            return true;
        }
    }));
    // The message must be the writer's own, naming the file it could not write, and not the one a
    // normal close leaves.
    EXPECT_NE(message, "Sorry, we're closed");
    EXPECT_NE(message.find("t.props.tmp"), std::string::npos) << message;
    EXPECT_THROW(props.flush(), platform::IllegalStateException);
    EXPECT_EQ(props.getProperty("k"), "v");
    // The failed rewrite left the previous file whole.
    EXPECT_EQ(slurp(file), original);
}

TEST(AsyncPersistentPropsTest, FailedFlushIsReportedAndTableStaysOpen) {
    testsupport::TempDir dir{"props"};
    auto file = dir / "t.props";
    // The long interval keeps the background writer out of the way. Otherwise it could meet the
    // error first and close the table.
    AsyncPersistentProps props(file, 1'000'000);
    std::filesystem::create_directory(dir / "t.props.tmp");
    props.setProperty("k", "v");
    EXPECT_THROW(props.flush(), platform::IOException);
    EXPECT_THROW(props.close(), platform::IOException);
    std::filesystem::remove(dir / "t.props.tmp");
    // The failed close left the table open, so it takes another change, and the second close
    // writes it.
    props.setProperty("k", "w");
    props.close();
    EXPECT_EQ(parsed(slurp(file))["k"], "w");
}

TEST(AsyncPersistentPropsTest, LeftoverTemporaryFileIsIgnoredAndReplaced) {
    testsupport::TempDir dir{"props"};
    auto file = dir.write("t.props", "#d\na=1\n");
    // Looks like a rewrite that was cut off inside its last line. If the table read it, a would be
    // 2 and b would exist.
    dir.write("t.props.tmp", "#d\na=2\nb=tru");
    {
        AsyncPersistentProps props(file, 1'000'000);
        EXPECT_EQ(props.getProperty("a"), "1");
        EXPECT_EQ(props.getProperty("b"), std::nullopt);
        // Nothing has changed, but flush rewrites anyway and so replaces the leftover file.
        props.flush();
    }
    EXPECT_EQ(parsed(slurp(file)), (Table{{"a", "1"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "t.props.tmp"));
}

constexpr size_t REWRITE_SIZE = 50'000;

// The child's part: rewrites the file (the role) as fast as it can.
[[noreturn]] void rewriteForEver(const std::string& file) {
    alarm(30);  // never outlive the test
    try {
        AsyncPersistentProps props(file, 0);
        for (int i = 0;; ++i) {
            // One repeated letter and an end mark make damage visible: a cut-off value lacks the
            // mark, and a mixture of two versions holds two letters.
            props.setProperty("k", std::string(REWRITE_SIZE, static_cast<char>('a' + i % 26)) + "#end");
            // Every other change is flushed at once, and the rest are left to the writer.
            if (i % 2 == 0) props.flush();
        }
    } catch (...) {
    }
    // Reached only after an exception, since the loop has no end. _exit skips exit handlers and
    // static destructors.
    _exit(1);
}

TEST(AsyncPersistentPropsTest, InterruptedWriterLeavesOldOrNewFileNeverAPartOne) {
    // The child runs this same test with a role set and never gets past this line.
    if (const auto role = testsupport::TestChild::role()) rewriteForEver(*role);
    testsupport::TempDir dir{"props"};
    // The child loads marker and has to carry it into each version it writes, so it must be there
    // in every sample, old or new.
    auto file = dir.write("t.props", "#d\nmarker=present\n");
    constexpr size_t SIZE = REWRITE_SIZE;
    // A child process rewrites the file as fast as it can. Stopping it at
    // random moments shows the file as a crash at that moment would leave it;
    // the last sample is a real kill. The child is a new process of this
    // program, not a fork: a forked copy of a process whose earlier tests
    // left threads running may not start the writer thread.
    const pid_t child = testsupport::TestChild::start(file.string());
    ASSERT_GT(child, 0);
    // Sampled once it writes: a new process takes a while to get there.
    const bool writing = testsupport::eventually([&] { return parsed(slurp(file)).count("k") > 0; },
                                                 std::chrono::seconds(30));
    // The assertion below leaves the test, so the child has to be killed and reaped before it.
    if (!writing) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(writing) << "the child never wrote the file";
    int samplesWithValue = 0;
    const int samples = 120;
    for (int round = 0; round < samples; ++round) {
        // Waits from 500 to 500 + 97 * 22 = 2634 microseconds, so the stops fall at different
        // points of a rewrite.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * (round % 23)));
        bool last = round == samples - 1;
        kill(child, last ? SIGKILL : SIGSTOP);
        int status = 0;
        // WUNTRACED makes waitpid return once the child has stopped, so the file is not read while
        // the child still runs. The last call waits for the killed child's end instead and reaps
        // it.
        waitpid(child, &status, last ? 0 : WUNTRACED);

        Table table = parsed(slurp(file));
        EXPECT_EQ(table["marker"], "present") << "sample " << round;
        auto it = table.find("k");
        if (it != table.end()) {
            ++samplesWithValue;
            const std::string& v = it->second;
            ASSERT_EQ(v.size(), SIZE + 4) << "sample " << round;
            EXPECT_EQ(v.substr(SIZE), "#end");
            // The first character unlike the first letter must be the # at 50000, so the value
            // comes from a single version.
            EXPECT_EQ(v.find_first_not_of(v[0]), SIZE);
        }
        if (!last) kill(child, SIGCONT);
    }
    // The child got to write at all, or the samples proved nothing.
    EXPECT_GT(samplesWithValue, 0);
}

TEST(AsyncPersistentPropsTest, ConcurrentChangesEndUpOnDiskAfterClose) {
    testsupport::TempDir dir{"props"};
    auto file = dir / "t.props";
    AsyncPersistentProps props(file, 0);
    auto worker = [&](int id) {
        for (int i = 0; i < 300; ++i) {
            // Each worker has a key of its own, so both end at 299 however the threads interleave.
            props.setProperty("w" + std::to_string(id), std::to_string(i));
            if (i % 7 == 0) props.flush();
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    props.close();
    EXPECT_EQ(parsed(slurp(file)), (Table{{"w1", "299"}, {"w2", "299"}}));
}

// A rewrite that returned survives a crash: the new bytes are on disk before
// they take the table's name, and the directory holding that name after.
TEST_F(AsyncPersistentPropsClockTest, ARewriteSyncsTheBytesBeforeTheRenameAndTheDirectoryAfter) {
    auto props = make();
    props->setProperty("bytes", "0-99");
    // The expected paths and the recorder all use the resolved directory, so a symbolic link on
    // the way to it cannot make the same file look like two.
    const std::filesystem::path canonicalDir = std::filesystem::canonical(dir.path());
    const std::filesystem::path target = canonicalDir / "download.jnl";
    const std::filesystem::path temp = canonicalDir / "download.jnl.tmp";
    // Set up after the constructor's first write, and with the clock standing still, so the
    // recording covers only the rewrite made by flush.
    testsupport::SyncRecorder recorder(canonicalDir);
    props->flush();
    using Call = testsupport::SyncRecorder::Call;
    const long synced = recorder.indexOf(Call{"fsync", temp, {}});
    const long renamed = recorder.indexOf(Call{"rename", temp, target});
    // Searched from the rename on, because an earlier sync of the directory would not cover the
    // new name.
    const long dirSynced = recorder.indexOf(Call{"fsync", canonicalDir, {}}, renamed);
    EXPECT_GE(synced, 0) << recorder.describe();
    EXPECT_GT(renamed, synced) << recorder.describe();
    EXPECT_GT(dirSynced, renamed) << recorder.describe();
    props->close();
}
