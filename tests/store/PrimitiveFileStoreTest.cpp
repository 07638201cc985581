// The file-per-key store: record files, keys that would leave the base
// directory, whole-file replacement (a failed put, or a process killed in a
// burst of puts, leaves every file old or new), links removed as links, and
// stored data that never picks what is created.

#include "TestRecord.h"
#include "platform/Exception.h"
#include "store/PrimitiveFileStore.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using store::PrimitiveFileStore;
using storetest::as;
using storetest::record;
using storetest::TestRecord;
using testsupport::messageOf;

namespace {

// A file that cannot be opened reads as an empty string, because the stream's state is not
// checked; a comparison with non-empty contents therefore also fails when the file is missing.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PrimitiveFileStoreTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without the
    // registration.
    void SetUp() override { ASSERT_TRUE(storetest::registered()); }
    testsupport::TempDir dir{"file-store-test"};
};

TEST_F(PrimitiveFileStoreTest, BaseDirectory) {
    PrimitiveFileStore created(dir / "a" / "b");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    const auto plain = dir.write("plain", "x");
    EXPECT_EQ(messageOf([&] { PrimitiveFileStore s(plain); }), "baseDir not a directory: " + plain.string());
}

TEST_F(PrimitiveFileStoreTest, RecordsRoundTripAsTheirRecordFormOnly) {
    PrimitiveFileStore s(dir.path(), TestRecord::CLASS_NAME);
    s.put("one", record("hello", 42));
    EXPECT_TRUE(s.containsKey("one"));
    EXPECT_EQ(as(s.get("one")), TestRecord("hello", 42));
    // writeUTF's two-byte length, the text, the long: nothing else.
    EXPECT_EQ(slurp(dir / "one"), std::string("\0\x05hello\0\0\0\0\0\0\0\x2a", 15));

    s.put("one", record("again", 7));
    EXPECT_EQ(as(s.get("one")), TestRecord("again", 7));
    // The slash makes a subdirectory, which put has to create before it can write the record.
    s.put("a/b", record("nested", 1));
    EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b"));
    EXPECT_EQ(as(s.get("a/b")).text, "nested");

    // Removing a key that has no file must pass quietly, while get of such a key throws.
    s.remove("absent");
    s.remove("one");
    EXPECT_FALSE(s.containsKey("one"));
    EXPECT_THROW(s.get("one"), platform::FileNotFoundException);
    // No temporary file is left beside the records.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(PrimitiveFileStoreTest, StoredBytesNeverChooseWhatIsCreated) {
    dir.write("legacy", std::string("\xAC\xED\x00\x05sr\x00\x03", 9));
    PrimitiveFileStore typed(dir.path(), TestRecord::CLASS_NAME);
    EXPECT_THROW(typed.get("legacy"), platform::IOException);
    PrimitiveFileStore untyped(dir.path());
    // This file is valid for the typed store, so the failures of the two stores below come from
    // their class name alone, not from the bytes.
    typed.put("plain", record("x", 1));
    EXPECT_EQ(messageOf([&] { untyped.get("plain"); }),
              "Clients must call setClassName() with a non null value prior to calling readObject()");
    PrimitiveFileStore unknown(dir.path(), "no.such.Type");
    EXPECT_THROW(unknown.get("plain"), platform::IOException);
    // The length announces nine bytes but only three follow. The literal is split because the hex
    // escape would otherwise swallow "abc" as further digits.
    dir.write("short", std::string("\x00\x09" "abc", 5));
    EXPECT_THROW(typed.get("short"), platform::IOException);
}

TEST_F(PrimitiveFileStoreTest, KeysThatLeaveTheBaseDirectoryAreRefused) {
    PrimitiveFileStore s(dir / "base", TestRecord::CLASS_NAME);
    // A ".." part is refused even where the path would stay inside, as in "a/../b"; the empty key
    // and the "." forms name the base directory itself.
    const std::string refused[] = {"/etc/passwd", "../outside", "a/../../outside", "a/../b", "..", "", ".", "./"};
    for (const auto& key : refused) {
        EXPECT_THROW(s.put(key, record("x", 1)), platform::IllegalArgumentException) << key;
        EXPECT_THROW(s.get(key), platform::IllegalArgumentException) << key;
        EXPECT_THROW(s.containsKey(key), platform::IllegalArgumentException) << key;
        EXPECT_THROW(s.remove(key), platform::IllegalArgumentException) << key;
    }
    // Both "../outside" and "a/../../outside" would resolve to this path from the base directory.
    EXPECT_FALSE(fs::exists(dir / "outside"));
    // Names are exact: nothing is sanitised away.
    s.put("a b?c*", record("odd", 2));
    EXPECT_TRUE(fs::exists(dir / "base" / "a b?c*"));
}

// Writes part of its record, then fails.
struct FailingRecord : io::QuasiExternalizable {
    // The exception comes only after output has begun, so a put writing straight into the record's
    // file would leave it truncated.
    void writeExternal(io::CustomOutputStream& out) const override {
        out.writeUTF("partial");
        throw platform::IOException("disk trouble");
    }
    void readExternal(io::CustomInputStream&) override {}
};

TEST_F(PrimitiveFileStoreTest, FailedPutLeavesTheOldFileWhole) {
    PrimitiveFileStore s(dir.path(), TestRecord::CLASS_NAME);
    s.put("k", record("old", 1));
    const std::string before = slurp(dir / "k");
    EXPECT_EQ(messageOf([&] { s.put("k", std::make_shared<FailingRecord>()); }), "disk trouble");
    EXPECT_EQ(messageOf([&] { s.put("k", nullptr); }), "obj must be an instance of QuasiExternalizable.");
    // One comparison covers both failures above: the record that broke off and the null.
    EXPECT_EQ(slurp(dir / "k"), before);
    EXPECT_EQ(as(s.get("k")).text, "old");
}

TEST_F(PrimitiveFileStoreTest, RemoveDeletesALinkNotItsTarget) {
    const auto target = dir.write("target/precious", "keep me");
    PrimitiveFileStore s(dir / "base", TestRecord::CLASS_NAME);
    fs::create_symlink(target, dir / "base" / "link");
    fs::create_symlink(dir / "nowhere", dir / "base" / "dangling");
    s.remove("link");
    s.remove("dangling");
    // symlink_status looks at the link itself. A plain exists follows links and would report the
    // dangling one as gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "base" / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "base" / "dangling")));
    EXPECT_EQ(slurp(target), "keep me");
}

TEST_F(PrimitiveFileStoreTest, KilledDuringABurstOfPutsLeavesOldOrNewRecords) {
    const int keys = 20;
    {
        PrimitiveFileStore s(dir.path(), TestRecord::CLASS_NAME);
        // Number 0 and the letter 'o' mark the old records. The text has to fit writeUTF's
        // two-byte length, at most 65535 bytes, which leaves room for the rounds to lengthen it.
        for (int k = 0; k < keys; ++k) s.put("k" + std::to_string(k), record(std::string(50000, 'o'), 0));
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        PrimitiveFileStore s(dir.path(), TestRecord::CLASS_NAME);
        // The loop has no exit, so the child never returns into the test framework; only the kill
        // ends it. Length, letter and number all depend on the round, which lets the parent
        // recognise a mixed file.
        for (int round = 1;; ++round) {
            for (int k = 0; k < keys; ++k)
                s.put("k" + std::to_string(k), record(std::string(50000 + round, 'n'), round));
            // The signal goes out once every key has been replaced twice, so the kill lands after
            // round 2, among further replacements.
            if (round == 2) {
                const char c = 'r';
                (void)!::write(ready[1], &c, 1);
            }
        }
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child is in the middle of its puts
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that nothing still writes while the records are checked.
    int status = 0;
    ::waitpid(child, &status, 0);

    PrimitiveFileStore s(dir.path(), TestRecord::CLASS_NAME);
    for (int k = 0; k < keys; ++k) {
        const auto value = s.get("k" + std::to_string(k));
        const auto& r = as(value);
        // A record numbered 3, for example, must hold exactly 50003 characters, all 'n'; number 0
        // means 50000 times 'o'.
        const size_t expected = r.number == 0 ? 50000 : 50000 + static_cast<size_t>(r.number);
        EXPECT_EQ(r.text.size(), expected) << k;
        EXPECT_EQ(r.text.find_first_not_of(r.number == 0 ? 'o' : 'n'), std::string::npos) << k;
    }
}

}  // namespace
