// The page database over its two files: sizes after the first put and split,
// the pair limit, reopening, sampling, compaction, and files that were cut
// short or scribbled over.

#include "sdbm/EightKibiSdbm.h"
#include "sdbm/Hash.h"
#include "sdbm/Sdbm.h"
#include "sdbm/SdbmException.h"
#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sdbm::EightKibiSdbm;
using sdbm::Hash;
using sdbm::Sdbm;
using testsupport::messageOf;

namespace {

// Turns text into its raw bytes, the form in which Hash, Page and checkPair take keys and values.
std::vector<uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }

int32_t hashOf(const std::string& s) { return Hash::hash(b(s)); }

std::vector<uint8_t> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites bytes in place. Opening for input as well as output keeps the rest of the file, where
// output alone would truncate it. The file must already exist, since this mode does not create
// one.
void writeAt(const fs::path& file, int64_t pos, const std::vector<uint8_t>& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(pos);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every pair, read through the key enumeration.
std::map<std::string, std::string> contents(Sdbm& db) {
    std::map<std::string, std::string> all;
    for (auto keys = db.keys(); keys.hasMoreElements();) {
        const std::string key = keys.nextElement();
        // A key that the enumeration yields but get cannot find becomes "<missing>", so it shows
        // up as a difference in the map comparison instead of throwing here.
        all[key] = db.get(key).value_or("<missing>");
    }
    return all;
}

class SdbmTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test starts with an empty directory.
    // Databases local to a test body are destroyed before this member.
    testsupport::TempDir dir{"sdbm-test"};
    fs::path dirFile() const { return dir / "db.dir"; }
    fs::path pagFile() const { return dir / "db.pag"; }
};

TEST_F(SdbmTest, FirstPutWritesPageZeroOnly) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    EXPECT_EQ(db.size(), 0);
    // Opening creates the page file but leaves it empty; the first put extends it by a whole
    // 8192-byte page. The directory file stays at length 0 until a split has to be recorded.
    EXPECT_EQ(fs::file_size(pagFile()), 0u);
    EXPECT_FALSE(db.put("k1", "ab").has_value());
    EXPECT_EQ(fs::file_size(pagFile()), 8192u);
    EXPECT_EQ(fs::file_size(dirFile()), 0u);
    const auto page = readFile(pagFile());
    // Little-endian 16-bit words: the entry count 2 (key and value count separately), then the two
    // start offsets. Data fills the page from its end: "k1" starts at 8192 - 2 = 8190 (0x1FFE) and
    // "ab" at 8190 - 2 = 8188 (0x1FFC).
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 6), (std::vector<uint8_t>{2, 0, 0xFE, 0x1F, 0xFC, 0x1F}));

    // A put on an existing key returns the old value and leaves the count at 1; remove likewise
    // returns what it took out, or nothing for an absent key.
    EXPECT_EQ(db.put("k1", "cd"), "ab");
    EXPECT_EQ(db.size(), 1);
    EXPECT_EQ(db.get("k1"), "cd");
    EXPECT_TRUE(db.containsKey("k1"));
    EXPECT_FALSE(db.remove("nope").has_value());
    EXPECT_EQ(db.size(), 1);
    EXPECT_EQ(db.remove("k1"), "cd");
    EXPECT_EQ(db.size(), 0);
    EXPECT_FALSE(db.get("k1").has_value());
    EXPECT_FALSE(db.containsKey("k1"));
}

TEST_F(SdbmTest, RemovingAnAbsentKeyStillWritesThePage) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    db.remove("absent");
    EXPECT_EQ(fs::file_size(pagFile()), 8192u);
}

TEST_F(SdbmTest, FirstSplitSetsBitZeroAndMovesOddHashesToPageOne) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    const std::string value(1000, 'v');
    std::vector<std::string> keys;
    // The directory file gets its first bytes at the first split, so the loop ends right after the
    // put that caused it. Nine pairs of 1004 bytes need 9036 bytes, more than one page, so that is
    // at the latest the ninth put.
    while (fs::file_size(dirFile()) == 0) {
        keys.push_back("key" + std::to_string(keys.size()));
        db.put(keys.back(), value);
    }
    // The bitmap grows by whole blocks of 16384 bytes, although a single bit is set.
    EXPECT_EQ(fs::file_size(dirFile()), 16384u);
    const auto bitmap = readFile(dirFile());
    // Bit 0 is the root of the split tree. With no other bit set, exactly one split has happened,
    // and the lowest hash bit alone decides between page 0 and page 1.
    EXPECT_EQ(bitmap[0], 1);
    EXPECT_TRUE(std::all_of(bitmap.begin() + 1, bitmap.end(), [](uint8_t x) { return x == 0; }));
    // An assertion that stops the test, because the slices below would run past the end of a
    // shorter file.
    ASSERT_EQ(fs::file_size(pagFile()), 2u * 8192u);

    const auto pag = readFile(pagFile());
    sdbm::Page page0(std::vector<uint8_t>(pag.begin(), pag.begin() + 8192));
    sdbm::Page page1(std::vector<uint8_t>(pag.begin() + 8192, pag.end()));
    for (const auto& k : keys) {
        const bool odd = (hashOf(k) & 1) != 0;
        // indexOfValue gives a negative number for an absent key. Both pages are checked, so a key
        // left behind in page 0 after moving to page 1 is noticed too.
        EXPECT_EQ(page1.indexOfValue(b(k)) >= 0, odd) << k;
        EXPECT_EQ(page0.indexOfValue(b(k)) >= 0, !odd) << k;
        EXPECT_EQ(db.get(k), value);
    }
    EXPECT_EQ(db.size(), static_cast<int32_t>(keys.size()));
}

TEST_F(SdbmTest, PairLimitAndKeyChecks) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    // The limit counts key and value together: 1 + 8007 = 8008 bytes is accepted, and one byte
    // more, 8009, is refused.
    EXPECT_NO_THROW(db.put("k", std::string(8007, 'x')));
    EXPECT_EQ(db.get("k")->size(), 8007u);
    const std::string tooBig(8008, 'y');
    try {
        db.put("k", tooBig);
        FAIL() << "accepted M + 1 bytes";
    } catch (const sdbm::SdbmException& e) {
        EXPECT_EQ(std::string(e.what()), "Pair is too big for this database key=k, value=" + tooBig);
    }
    // The refused put must not have removed the old pair on its way to the error.
    EXPECT_EQ(db.get("k")->size(), 8007u);
    EXPECT_EQ(messageOf([&] { db.put("", "v"); }), "key too small: 0");
    EXPECT_THROW(db.get(""), platform::IllegalArgumentException);
    // checkPair applies the same limit without storing anything.
    EXPECT_NO_THROW(db.checkPair(b("k"), std::vector<uint8_t>(8007)));
    EXPECT_THROW(db.checkPair(b("k"), std::vector<uint8_t>(8008)), sdbm::SdbmException);
}

TEST_F(SdbmTest, ManyPairsSurviveReopenAndUtf8KeysAreTheirBytes) {
    std::map<std::string, std::string> expected;
    {
        EightKibiSdbm db(dir.path(), "db", "rw");
        // A fixed seed makes each run use the same keys and lengths, so a failure can be repeated.
        std::mt19937 rng(7);
        for (int i = 0; i < 3000; ++i) {
            const std::string key = "http://example.com/" + std::to_string(rng()) + "/é" + std::to_string(i);
            // The length argument runs from 0 to 299, so empty values are stored as well and must
            // be told apart from missing ones.
            const std::string value = testsupport::pattern(rng() % 300, i);
            db.put(key, value);
            expected[key] = value;
        }
        for (int i = 0; i < 3000; i += 3) {
            // The map shrinks while i grows, so the index is wrapped to stay inside it. At i =
            // 2250, 750 pairs are gone and 2250 are left, so the index becomes 0; without the
            // modulo, next would walk past the end.
            auto it = std::next(expected.begin(), i % static_cast<int>(expected.size()));
            // The database removal comes first because it still reads the key through the iterator
            // that erase invalidates.
            db.remove(it->first);
            expected.erase(it);
        }
        EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
        db.close();
    }
    EightKibiSdbm db(dir.path(), "db", "r");
    // The count has to come from the files here, as this object has made no changes of its own.
    EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(contents(db), expected);
    // A put whose write fails does not show in later reads.
    EXPECT_THROW(db.put("x", "y"), platform::IOException);
    EXPECT_FALSE(db.get("x").has_value());
    EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
    // clean on a read-only database must refuse before it touches anything; the comparison after
    // it shows the pairs are still readable.
    EXPECT_EQ(messageOf([&] { db.clean(); }), "This file is opened Read only");
    EXPECT_EQ(contents(db), expected);
}

TEST_F(SdbmTest, LookupsFollowEveryChangeOfTheOpenDatabase) {
    // Lookups answer from the key hashes the database keeps per page: they
    // must follow replacements, removals and splits as they happen, in the
    // database that made them and in one that opens the files afterwards.
    std::map<std::string, std::string> expected;
    // Also holds keys that have been removed or were never put, so check can look for pairs that
    // should be absent. A key removed and chosen again is listed twice, which merely repeats its
    // check.
    std::vector<std::string> everKeys;
    std::mt19937 rng(5);
    // A fatal assertion inside a lambda returns from the lambda, not from the test, so a failed
    // check does not stop the rounds that follow.
    auto check = [&](Sdbm& db) {
        for (const auto& k : everKeys) {
            const auto it = expected.find(k);
            if (it == expected.end()) {
                ASSERT_FALSE(db.get(k).has_value()) << k;
                ASSERT_FALSE(db.containsKey(k)) << k;
            } else {
                ASSERT_EQ(db.get(k), it->second) << k;
                ASSERT_TRUE(db.containsKey(k)) << k;
            }
        }
        ASSERT_EQ(db.size(), static_cast<int32_t>(expected.size()));
    };
    auto change = [&](Sdbm& db, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            // Just 1500 possible keys, so the rounds soon hit existing ones and mix replacements
            // with inserts.
            const std::string key = "http://example.com/item" + std::to_string(rng() % 1500);
            if (expected.count(key) == 0) everKeys.push_back(key);
            // About one round in four removes, possibly a key that is not there; the other rounds
            // put.
            if (rng() % 4 == 0) {
                db.remove(key);
                expected.erase(key);
            } else {
                const std::string value = testsupport::pattern(rng() % 400, i);
                db.put(key, value);
                expected[key] = value;
            }
            // A miss between the changes, in whichever page it falls.
            ASSERT_FALSE(db.get("absent" + std::to_string(i)).has_value());
        }
    };
    {
        EightKibiSdbm db(dir.path(), "db", "rw");
        for (int batch = 0; batch < 6; ++batch) {
            change(db, 500);
            check(db);
        }
    }
    // The first database has gone out of scope, so this one must build its page hashes from the
    // files and then keep them current through its own changes.
    EightKibiSdbm db(dir.path(), "db", "rw");
    check(db);
    change(db, 1000);
    check(db);
    // clean replaces both files and may put pairs in other pages, so hashes remembered from before
    // it would give wrong answers.
    db.clean();
    check(db);
}

TEST_F(SdbmTest, WalksAcrossManyDirectoryBlocks) {
    // Small pages and blocks: the bitmap spans many blocks and each walk goes
    // through several of them, while splits keep extending the file.
    std::map<std::string, std::string> expected;
    {
        // Directory blocks of 16 bytes, pages of 256 bytes and a pair limit of 200. A block holds
        // 128 bits, so a few levels of splits already leave the first one. The reopening below
        // uses the same sizes.
        Sdbm db(dir.path(), "db", "rw", 16, 256, 200);
        for (int i = 0; i < 3000; ++i) {
            const std::string key = "key" + std::to_string(i * 7919);
            expected[key] = testsupport::pattern(20 + i % 30, i);
            db.put(key, expected[key]);
            // Checks pairs while the bitmap is still growing, not just in its final shape.
            if (i % 500 == 0) {
                for (const auto& [k, v] : expected) ASSERT_EQ(db.get(k), v) << k;
            }
        }
        // More than 128 bytes of bitmap means more than eight blocks, which proves that the walks
        // really cross blocks.
        EXPECT_GT(fs::file_size(dirFile()), 16u * 8);
        for (const auto& [k, v] : expected) ASSERT_EQ(db.get(k), v) << k;
        for (int i = 0; i < 3000; ++i) ASSERT_FALSE(db.containsKey("other" + std::to_string(i)));
    }
    Sdbm db(dir.path(), "db", "r", 16, 256, 200);
    EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
    for (const auto& [k, v] : expected) ASSERT_EQ(db.get(k), v) << k;
}

TEST_F(SdbmTest, PagesChangedUnderAnOpenDatabaseAreNeverReadOutOfBounds) {
    // Nobody else should write the files of an open database; when someone
    // does, lookups may miss what was changed, but they stay inside the
    // pages (the sanitizer build runs this too).
    std::vector<std::string> keys;
    EightKibiSdbm db(dir.path(), "db", "rw");
    for (int i = 0; i < 400; ++i) {
        keys.push_back("key" + std::to_string(i));
        db.put(keys.back(), testsupport::pattern(200, i));
    }
    for (const auto& k : keys) ASSERT_TRUE(db.get(k).has_value());
    // A copy of the well-formed pages. Copying from it, not from the damaged file, puts a valid
    // page in a possibly wrong place, while the odd rounds damage single bytes.
    const auto pag = readFile(pagFile());
    const size_t pages = pag.size() / 8192;
    ASSERT_GE(pages, 4u);
    std::mt19937 rng(3);
    for (int round = 0; round < 40; ++round) {
        if (round % 2 == 0) {
            // Another page's bytes in place of one.
            const size_t from = rng() % pages;
            const size_t to = rng() % pages;
            writeAt(pagFile(), static_cast<int64_t>(to * 8192),
                    std::vector<uint8_t>(pag.begin() + static_cast<long>(from * 8192),
                                         pag.begin() + static_cast<long>((from + 1) * 8192)));
        } else {
            for (int i = 0; i < 20; ++i)
                writeAt(pagFile(), static_cast<int64_t>(rng() % pag.size()), {static_cast<uint8_t>(rng())});
        }
        // A miss is accepted here, but an exception would fail the test. A value that lies inside
        // its page cannot be longer than 8192 bytes.
        for (const auto& k : keys) {
            const auto value = db.get(k);
            if (value) {
                EXPECT_LE(value->size(), 8192u);
            }
        }
    }
}

TEST_F(SdbmTest, KeysComePageByPage) {
    // Forces a split at depth 1 without a split at depth 0 on the odd side,
    // so pages 0, 1 and 2 exist; then empties page 1.
    EightKibiSdbm db(dir.path(), "db", "rw");
    const std::string value(2000, 'v');
    std::vector<std::string> keys;
    for (int i = 0; fs::file_size(pagFile()) < 3 * 8192u; ++i) {
        const std::string key = "k" + std::to_string(i);
        // Once page 1 exists, keys with an odd hash are skipped. Page 1 then stops filling, and
        // further puts go to page 0 until it splits into pages 0 and 2.
        if ((hashOf(key) & 1) != 0 && fs::file_size(pagFile()) >= 2 * 8192u) continue;
        db.put(key, value);
        keys.push_back(key);
    }
    for (const auto& k : keys)
        if ((hashOf(k) & 1) != 0) db.remove(k);
    std::vector<int32_t> pageOrder;
    for (auto e = db.keys(); e.hasMoreElements();) {
        const int32_t h = hashOf(e.nextElement());
        // For the keys left, the two lowest hash bits are the page number: 0 or 2. A sorted list
        // therefore means that page 0 was finished before page 2 began, with the emptied page 1
        // passed over.
        pageOrder.push_back(h & 3);
    }
    // An empty list would count as sorted and let the checks below pass without testing anything.
    ASSERT_FALSE(pageOrder.empty());
    EXPECT_TRUE(std::is_sorted(pageOrder.begin(), pageOrder.end()));
    EXPECT_EQ(std::count(pageOrder.begin(), pageOrder.end(), 1), 0);
    EXPECT_EQ(std::count(pageOrder.begin(), pageOrder.end(), 3), 0);
}

TEST_F(SdbmTest, RandomKeySets) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    EXPECT_TRUE(db.randomKeySetClone(5).empty());
    std::set<std::string> all;
    for (int i = 0; i < 500; ++i) {
        all.insert("key" + std::to_string(i));
        db.put("key" + std::to_string(i), std::string(100, 'v'));
    }
    EXPECT_TRUE(db.randomKeySetClone(0).empty());
    EXPECT_EQ(db.randomKeySetClone(500), all);
    // Asking for more keys than there are returns the whole set instead of failing or looping for
    // more.
    EXPECT_EQ(db.randomKeySetClone(10000), all);
    const auto some = db.randomKeySetClone(20);
    // The result is a set, so a size of 20 also means that no key was drawn twice in place of
    // another.
    EXPECT_EQ(some.size(), 20u);
    for (const auto& k : some) EXPECT_TRUE(all.count(k)) << k;
    EXPECT_THROW(db.randomKeySetClone(-1), platform::IllegalArgumentException);
}

TEST_F(SdbmTest, CleanCompactsAndKeepsEveryPairByteForByte) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 4000; ++i) {
        const std::string key = "key" + std::to_string(i);
        std::string value = testsupport::pattern(150, i);
        value[3] = static_cast<char>(i & 0xFF);  // any byte, also 0 and the high ones
        db.put(key, value);
        // One pair in ten is kept, 400 of 4000, which leaves the pages thinly filled and gives
        // clean something to shrink.
        if (i % 10 == 0) expected[key] = value;
    }
    for (int i = 0; i < 4000; ++i)
        if (i % 10 != 0) db.remove("key" + std::to_string(i));
    const auto pagesBefore = fs::file_size(pagFile());
    db.clean();
    EXPECT_LT(fs::file_size(pagFile()), pagesBefore);
    EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(contents(db), expected);
    // Only the database's own two files are left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    // The open object must carry on with the new files after clean, and the reopening shows that
    // this put reached them.
    db.put("after", "clean");
    db.close();
    EightKibiSdbm reopened(dir.path(), "db", "r");
    expected["after"] = "clean";
    EXPECT_EQ(contents(reopened), expected);
}

// Refuses the renames of clean whose numbers (from 1) it is given.
class FailingRenamesSdbm : public Sdbm {
public:
    // The block, page and pair sizes agree with what EightKibiSdbm expects, because the tests
    // reopen these files with it.
    FailingRenamesSdbm(const fs::path& dir, std::set<int> failing)
        : Sdbm(dir, "db", "rw", 16384, 8192, 8008), failing_(std::move(failing)) {}
    int renames = 0;

protected:
    void renameFile(const fs::path& from, const fs::path& to) override {
        // Counts before deciding, so refused renames are included and numbering starts at 1. The
        // throw comes before the base call, so a refused rename leaves both names as they were.
        ++renames;
        if (failing_.count(renames)) throw platform::IOException("rename " + std::to_string(renames) + " refused");
        Sdbm::renameFile(from, to);
    }

private:
    std::set<int> failing_;
};

// A database that clean would shrink: many pairs put, most removed.
std::map<std::string, std::string> fillAndThin(Sdbm& db) {
    std::map<std::string, std::string> kept;
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "key" + std::to_string(i);
        std::string value = testsupport::pattern(150, i);
        value[2] = static_cast<char>(i & 0xFF);
        db.put(key, value);
        // Keeps 429 of the 3000 pairs, "key0" among them. The returned map is what the database
        // must still hold after a failed clean.
        if (i % 7 == 0) kept[key] = value;
    }
    for (int i = 0; i < 3000; ++i)
        if (i % 7 != 0) db.remove("key" + std::to_string(i));
    return kept;
}

size_t filesIn(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(SdbmTest, CleanThatFailsHalfWayLeavesTheOldFilesAndPairs) {
    // Rename 1 puts the new bitmap in place, 2 the new pages, 3 the old
    // bitmap back after 2 failed.
    struct Case {
        std::set<int> failing;
        int renames;
    };
    // Refusing rename 1 ends clean at once, as nothing has been replaced yet. Refusing rename 2
    // costs a third, because the new bitmap already stands in place and the old one must come
    // back.
    const Case cases[] = {{{1}, 1}, {{2}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.failing.begin());
        // Clears the files of the previous case; on the first pass there are none, and remove just
        // returns false.
        fs::remove(dirFile());
        fs::remove(pagFile());
        FailingRenamesSdbm db(dir.path(), c.failing);
        const auto expected = fillAndThin(db);
        // Taken after the thinning and before clean, so the byte comparison covers exactly the
        // state that clean must restore.
        const auto dirBefore = readFile(dirFile());
        const auto pagBefore = readFile(pagFile());

        // The caller sees the error of the rename that failed first, also when the restore after
        // it succeeded.
        EXPECT_EQ(messageOf([&] { db.clean(); }), "rename " + std::to_string(*c.failing.begin()) + " refused");
        EXPECT_EQ(db.renames, c.renames);
        EXPECT_EQ(readFile(dirFile()), dirBefore);
        EXPECT_EQ(readFile(pagFile()), pagBefore);
        EXPECT_EQ(filesIn(dir.path()), 2u);
        // Open again on the old files, with every pair.
        EXPECT_EQ(db.size(), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(contents(db), expected);
        // The database has to be writable again, not merely readable, and the reopening shows that
        // this pair landed in the restored files.
        db.put("after", "failure");
        EXPECT_EQ(db.get("after"), "failure");
        db.close();
        EightKibiSdbm reopened(dir.path(), "db", "r");
        auto withAfter = expected;
        withAfter["after"] = "failure";
        EXPECT_EQ(contents(reopened), withAfter);
    }
}

TEST_F(SdbmTest, CleanWhoseRestoreFailsTooStaysClosedAndKeepsTheOldBitmap) {
    std::map<std::string, std::string> expected;
    std::vector<uint8_t> dirBefore;
    std::vector<uint8_t> pagBefore;
    {
        // Rename 2 leaves the new bitmap beside the old pages, and rename 3 then fails to undo
        // that. Such a pair does not belong together, so the database must refuse reads and writes
        // from then on.
        FailingRenamesSdbm db(dir.path(), {2, 3});
        expected = fillAndThin(db);
        dirBefore = readFile(dirFile());
        pagBefore = readFile(pagFile());
        const std::string message = messageOf([&] { db.clean(); });
        EXPECT_NE(message.find("is kept as"), std::string::npos) << message;
        EXPECT_THROW(db.get("key0"), platform::IOException);
        EXPECT_THROW(db.put("key0", "x"), platform::IOException);
    }
    // The pages are the old ones; the old bitmap waits beside them.
    EXPECT_EQ(readFile(pagFile()), pagBefore);
    std::vector<fs::path> kept;
    // The name of the kept bitmap is not assumed: it is whatever stands in the directory besides
    // the two database files.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path() != dirFile() && e.path() != pagFile()) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), dirBefore);
    // Replaces the mismatched new bitmap with the old one, which is all that is needed to get the
    // pairs back by hand.
    fs::rename(kept[0], dirFile());
    EightKibiSdbm db(dir.path(), "db", "r");
    EXPECT_EQ(contents(db), expected);
}

TEST_F(SdbmTest, CleanThatFailsWhileRebuildingLeavesNoTemporaryFiles) {
    // Opened with a smaller pair limit than the pairs it holds, the rebuild
    // refuses the first big pair after copying some small ones.
    std::map<std::string, std::string> expected;
    {
        EightKibiSdbm db(dir.path(), "db", "rw");
        for (int i = 0; i < 300; ++i) {
            const std::string key = "key" + std::to_string(i);
            // Nine pairs in ten have 20-byte values and pass the limit of 100 used below; each
            // tenth has 500 bytes and exceeds it.
            expected[key] = std::string(i % 10 == 9 ? 500 : 20, static_cast<char>('a' + i % 26));
            db.put(key, expected[key]);
        }
    }
    const auto dirBefore = readFile(dirFile());
    const auto pagBefore = readFile(pagFile());
    Sdbm db(dir.path(), "db", "rw", 16384, 8192, 100);
    EXPECT_NE(messageOf([&] { db.clean(); }).find("Pair is too big for this database key="), std::string::npos);
    EXPECT_EQ(filesIn(dir.path()), 2u);
    EXPECT_EQ(readFile(dirFile()), dirBefore);
    EXPECT_EQ(readFile(pagFile()), pagBefore);
    // The limit is applied when pairs are written, so this database still reads the big ones that
    // its own rebuild refused.
    EXPECT_EQ(contents(db), expected);
}

// Keys whose hashes agree on the lowest ten bits cannot be parted by ten
// splits.
std::vector<std::string> keysSharingTenBits(size_t n) {
    std::map<int32_t, std::vector<std::string>> byBits;
    for (int i = 0;; ++i) {
        const std::string key = "c" + std::to_string(i);
        auto& group = byBits[hashOf(key) & 0x3FF];
        group.push_back(key);
        if (group.size() == n) return group;
    }
}

TEST_F(SdbmTest, PutRefusedAfterTenSplitsKeepsTheOldPair) {
    EightKibiSdbm db(dir.path(), "db", "rw");
    const auto keys = keysSharingTenBits(2);
    db.put(keys[0], std::string(3000, 'a'));
    db.put(keys[1], std::string(3000, 'b'));
    // The new value and the other pair need over 9000 bytes, more than a page. Each split looks at
    // one more hash bit, and the first ten agree, so both keys keep landing on the same side and
    // the put gives up.
    EXPECT_EQ(messageOf([&] { db.put(keys[0], std::string(6000, 'c')); }),
              "AIEEEE! Cannot insert after SPLTMAX attempts");
    // The old value must survive although the put was meant to replace it, both in the open
    // database and after reopening.
    EXPECT_EQ(db.get(keys[0]), std::string(3000, 'a'));
    EXPECT_EQ(db.get(keys[1]), std::string(3000, 'b'));
    EXPECT_EQ(db.size(), 2);
    db.close();
    EightKibiSdbm reopened(dir.path(), "db", "rw");
    EXPECT_EQ(reopened.size(), 2);
    EXPECT_EQ(reopened.get(keys[0]), std::string(3000, 'a'));
    EXPECT_EQ(reopened.randomKeySetClone(2).size(), 2u);
}

TEST_F(SdbmTest, CutShortOrScribbledFilesOpenOrFailCleanly) {
    std::vector<std::string> keys;
    {
        EightKibiSdbm db(dir.path(), "db", "rw");
        for (int i = 0; i < 400; ++i) {
            keys.push_back("key" + std::to_string(i));
            db.put(keys.back(), testsupport::pattern(200, i));
        }
    }
    const auto pag = readFile(pagFile());
    const auto bitmap = readFile(dirFile());
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        // Each round damages new copies of the intact files, so the rounds do not build on one
        // another.
        auto p = pag;
        auto d = bitmap;
        switch (round % 4) {
            case 0: p.resize(rng() % p.size()); break;
            // The added 1 lets the full length come up too, and keeps the divisor from being zero.
            case 1: d.resize(rng() % (d.size() + 1)); break;
            case 2:
                for (int i = 0; i < 40; ++i) p[rng() % p.size()] = static_cast<uint8_t>(rng());
                break;
            case 3:
                // Stays within the first 64 bytes, bits 0 to 511, which cover the top nine levels
                // of the split tree. Walks pass through these, whereas changes spread over the
                // whole block would mostly go unread.
                for (int i = 0; i < 40; ++i) d[rng() % 64] = static_cast<uint8_t>(rng());
                break;
        }
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the database opens the file.
        std::ofstream(pagFile(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        std::ofstream(dirFile(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        try {
            EightKibiSdbm db(dir.path(), "db", "rw");
            for (const auto& k : keys) db.get(k);
            contents(db);
            db.randomKeySetClone(10);
            // Damage may make the put fail, but a put that reports success has to be readable
            // afterwards.
            db.put("new", "value");
            EXPECT_EQ(db.get("new"), "value");
        } catch (const platform::Throwable&) {
            // Failing with an error is fine; crashing or reading outside the
            // buffers is not (the sanitizer build runs this too).
        }
    }
}

TEST_F(SdbmTest, ScribbledPageFailsTheOpen) {
    {
        EightKibiSdbm db(dir.path(), "db", "rw");
        db.put("k", "v");
    }
    // The words for 4096 entries would end at 2 + 4096 * 2 = 8194, beyond the 8192 bytes of the
    // page. Opening already reads the pages, so the error comes before any lookup.
    writeAt(pagFile(), 0, {0x00, 0x10});  // count 4096: offset words past the page
    EXPECT_EQ(messageOf([&] { EightKibiSdbm(dir.path(), "db", "rw"); }), "PageEnumerator");
}

TEST_F(SdbmTest, WalkDeeperThan31LevelsIsAnError) {
    // Set the bits along the walk of one key's hash down to depth 32, in a
    // sparse directory file.
    const std::string key = "deep";
    const auto h = static_cast<uint32_t>(hashOf(key));
    { std::ofstream(dirFile(), std::ios::binary); }
    std::ofstream(pagFile(), std::ios::binary);
    // Number of the current tree node, which is also its bit in the bitmap. It nearly doubles at
    // each level and can pass the 32-bit signed range at depth 31, so it is 64 bits wide.
    int64_t d = 0;
    std::map<int64_t, uint8_t> bytes;
    for (int k = 0; k < 32; ++k) {
        bytes[d / 8] |= static_cast<uint8_t>(1 << (d % 8));
        // The children of node d are 2d + 1 for a 0 bit and 2d + 2 for a 1 bit. From the root, a
        // first hash bit of 1 leads to node 2, which is bit 2 of byte 0.
        d = ((h >> k) & 1u) != 0 ? 2 * d + 2 : 2 * d + 1;
    }
    // The map is ordered, so its last entry is the deepest byte. The length is rounded up to whole
    // blocks: a last byte at 20000 gives 20000 / 16384 + 1 = 2 blocks.
    const int64_t blocks = bytes.rbegin()->first / 16384 + 1;
    fs::resize_file(dirFile(), static_cast<uintmax_t>(blocks * 16384));
    for (const auto& [pos, value] : bytes) writeAt(dirFile(), pos, {value});
    EightKibiSdbm db(dir.path(), "db", "rw");
    // The 32 set bits cover depths 0 to 31, so the walk finds a split at each of them and would
    // have to go on to depth 32. A put takes the same walk and fails as well.
    EXPECT_EQ(messageOf([&] { db.get(key); }), "Page walk deeper than 31 levels");
    EXPECT_THROW(db.put(key, "v"), sdbm::SdbmException);
}

TEST_F(SdbmTest, OpenFailures) {
    EXPECT_THROW(EightKibiSdbm(dir.path(), "missing", "r"), platform::IOException);
    EXPECT_THROW(EightKibiSdbm(dir.path(), "db", "x"), platform::IllegalArgumentException);
    // A pair of 8190 bytes plus the count and two offsets, 6 bytes, needs 8196, so a page of 8192
    // could not hold what this limit would allow.
    EXPECT_THROW(Sdbm(dir.path(), "db", "rw", 16384, 8192, 8190), platform::IllegalArgumentException);
}

}  // namespace
