/*
 * Exercises helpers that turn request parameters, URIs and header values into usable values, and
 * lookups that lead from a URI to a metadata record and on to a stored file. The helpers run
 * through tables of input and expected output. The lookup tests put records into small stores and
 * follow the X-Content-URN headers of a record, in header order, to the first URN the file store
 * can deliver. Access counts and removals are checked along with the results, so an added read in
 * those tests can change the expected numbers. The last test covers the lock that callers take
 * around a run of store reads.
 */
#include "durovoveziz/DurovoVezizUtil.h"

#include "platform/Logging.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using durovoveziz::DurovoVezizUtil;

TEST(DurovoVezizUtil, GetRateReadsTheLastValueAsAFiniteDecimalNumber) {
    struct Case {
        std::vector<std::string> values;
        double rate;
    };
    // The last value decides even when an earlier one would parse: {"256", "fast"} gives 0.0, not
    // 256.0. Surrounding blanks, a sign, an exponent and a trailing d or F are accepted.
    // Hexadecimal, NaN, infinities, a decimal comma and 1e999, which overflows a double, all give
    // 0.0, so a caller cannot tell a bad value from a real zero.
    const std::vector<Case> cases = {
        {{"128", "256"}, 256.0}, {{"256", "fast"}, 0.0}, {{}, 0.0},      {{"1e3"}, 1000.0}, {{" 12 "}, 12.0},
        {{"-5"}, -5.0},          {{"+3"}, 3.0},          {{"12d"}, 12.0}, {{"2.5F"}, 2.5},  {{".5"}, 0.5},
        {{"1."}, 1.0},           {{"800"}, 800.0},       {{""}, 0.0},     {{"."}, 0.0},     {{"1e"}, 0.0},
        {{"NaN"}, 0.0},          {{"Infinity"}, 0.0},    {{"inf"}, 0.0},  {{"0x10"}, 0.0},  {{"1e999"}, 0.0},
        {{"1,5"}, 0.0},          {{"5 kbps"}, 0.0},      {{"--5"}, 0.0},  {{"d"}, 0.0},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<std::string>> params{{"goalkbps", c.values}};
        // The last value labels a failure because it is the one parsed; the empty list needs its
        // own branch, since back() on an empty vector is undefined.
        EXPECT_EQ(DurovoVezizUtil::getRate(params, "goalkbps"), c.rate) << (c.values.empty() ? "" : c.values.back());
    }
    // An absent key answers like an empty value list, and the next call shows that a number under
    // another key is not taken instead.
    EXPECT_EQ(DurovoVezizUtil::getRate({}, "goalkbps"), 0.0);
    EXPECT_EQ(DurovoVezizUtil::getRate({{"clientkbps", {"5"}}}, "goalkbps"), 0.0);
}

TEST(DurovoVezizUtil, GetRateLogsAValueThatIsNoNumber) {
    auto logger = platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizUtil");
    // The logger is fetched by name and shared with whatever else uses that name in this process,
    // so its level is saved here and put back at the end. The checks in between are EXPECTs, which
    // do not leave the test early.
    auto level = logger->getLevel();
    logger->setLevel(log4cxx::Level::getDebug());
    testsupport::LogCapture debug("com.ravazivadazizod.durovoveziz.DurovoVezizUtil", log4cxx::Level::DEBUG_INT);
    EXPECT_EQ(DurovoVezizUtil::getRate({{"goalkbps", {"fast"}}}, "goalkbps"), 0.0);
    EXPECT_EQ(debug.lines(), std::vector<std::string>{"Caught exception parsing rate string fast"});
    logger->setLevel(level);
}

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/Metadata.h"
#include "durovoveziz/MetadataImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/StoreLock.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "net/EndToEndHeaders.h"
#include "store/FilterFileEntry.h"
#include "store/MemoryFileStore.h"
#include "support/TempDir.h"

#include <memory>

namespace {

// Wraps nothing, so unwrapping has to stop at it. The tests tell its instances apart by pointer,
// which is why its content can be empty.
class PlainEntry : public store::FileEntry {
public:
    util::RangeSet getAvailableBytes() override { return {}; }
    int64_t getFileSize() override { return 1; }
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return "PlainEntry"; }
};

// A file store whose read of one URN fails as a damaged record does.
class DamagedFileStore : public store::MemoryFileStore {
public:
    std::string damaged;
    // With get alone overridden, the damaged key can still be put, looked up with containsKey and
    // removed. That lets the test tell a record that was removed from one that was never there.
    Value get(const std::string& key) override {
        if (key == damaged) throw platform::IOException("damaged record");
        return MemoryFileStore::get(key);
    }
};

class Wrapper : public store::FilterFileEntry {
public:
    using store::FilterFileEntry::FilterFileEntry;
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return "Wrapper"; }
};

}  // namespace

TEST(DurovoVezizUtil, ConstrainsRangesToAFileSize) {
    struct Case {
        std::string ranges;
        int64_t size;
        std::string expected;
    };
    using util::Range;
    // The size is exclusive and an open end stops at its last byte: 0-) over 1000 bytes becomes
    // 0-999. A range that starts past the end vanishes, and a size of 0 or -1 leaves nothing of an
    // open range.
    const std::vector<Case> cases = {
        {"0-)", 1000, "0-999"}, {"100-199", 1000, "100-199"}, {"900-2000", 1000, "900-999"},
        {"2000-)", 1000, ""},   {"0-)", 0, ""},               {"0-)", -1, ""},
    };
    for (const auto& c : cases) {
        util::RangeSet set(Range::parse(c.ranges));
        EXPECT_EQ(DurovoVezizUtil::constrainRangesToFileSize(set, c.size).toString(), c.expected) << c.ranges;
    }
    // Negative positions count back from the end. For 1000 bytes, -100 to -1 becomes 900 to 999;
    // for 50 bytes the start would fall before the file and is held at 0, giving 0-49.
    util::RangeSet suffix(Range(-100, -1));
    EXPECT_EQ(DurovoVezizUtil::constrainRangesToFileSize(suffix, 1000).toString(), "900-999");
    EXPECT_EQ(DurovoVezizUtil::constrainRangesToFileSize(suffix, 50).toString(), "0-49");
}

TEST(DurovoVezizUtil, UrlsTextsAndEntries) {
    // The cut is made at the first #, so both fragments go, while the query stays part of the key.
    EXPECT_EQ(DurovoVezizUtil::normalizeUri("http://h/a?b#c#d"), "http://h/a?b");
    EXPECT_EQ(DurovoVezizUtil::normalizeUri("http://h/a"), "http://h/a");
    // Control characters are dropped, not replaced by blanks, so the words around the line break
    // join up and the phrase stays on one header line.
    EXPECT_EQ(DurovoVezizUtil::toReasonPhrase("Not\r\nSet-Cookie: x\t1\x7f"), "NotSet-Cookie: x1");
    // The ampersands of the inserted entities are not escaped a second time.
    EXPECT_EQ(DurovoVezizUtil::escapeHtml("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");

    auto inner = std::make_shared<PlainEntry>();
    // Two layers, so that removing just one wrapper would not reach the inner entry.
    auto outer = std::make_shared<Wrapper>(std::make_shared<Wrapper>(inner));
    EXPECT_EQ(DurovoVezizUtil::drillToTargetFileEntry(outer), inner);
    EXPECT_EQ(DurovoVezizUtil::drillToTargetFileEntry(nullptr), nullptr);
}

TEST(DurovoVezizUtil, MetadataLookupsLinksAndActiveUrns) {
    testsupport::TempDir dir;
    auto metadata = std::make_shared<durovoveziz::MetadataStore>(dir.path() / "metadata", "metadata", -1);
    auto headers = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    // Both URNs share one header name. The one added last is what getHeader returns below, whereas
    // findActiveUrn has to go through both.
    headers->addHeader("X-Content-URN", "urn:gone");
    headers->addHeader("X-Content-URN", "urn:held");
    std::shared_ptr<const net::EndToEndHeaders> value = headers;
    metadata->put("http://h/a", value, metadata->createEntry("http://h/a", value));

    EXPECT_EQ(DurovoVezizUtil::getMetadata("http://h/none", metadata), nullptr);
    auto found = DurovoVezizUtil::getMetadata("http://h/a", metadata);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getHeaders()->getHeader(std::string("X-Content-URN")), std::optional<std::string>("urn:held"));
    ASSERT_TRUE(found->getEntry());
    EXPECT_EQ(found->getEntry()->getAccessStatistics()->getAccessCount(), 2);

    // After linking, the second URI finds a record of its own; a source URI without a record gives
    // false instead of an exception.
    EXPECT_TRUE(DurovoVezizUtil::link(metadata, "http://h/a", "http://h/a?vrell:x=1"));
    EXPECT_TRUE(DurovoVezizUtil::getMetadata("http://h/a?vrell:x=1", metadata));
    EXPECT_FALSE(DurovoVezizUtil::link(metadata, "http://h/none", "http://h/other"));

    auto files = std::make_shared<store::MemoryFileStore>();
    // The file store is still empty, so neither URN is active. Once urn:held is put, the same call
    // skips urn:gone and finds it.
    EXPECT_EQ(DurovoVezizUtil::findActiveUrn(files, found), std::nullopt);
    std::shared_ptr<store::FileEntry> entry = std::make_shared<PlainEntry>();
    files->put("urn:held", entry, store::AbstractObjectStoreEntry::createDefault("urn:held", "f1", 0));
    EXPECT_EQ(DurovoVezizUtil::findActiveUrn(files, found), std::optional<std::string>("urn:held"));
    metadata->close();
}

// The stored file of a record's URNs in one read per URN: the first URN the
// store holds gives the entry, its URN and its body, counting one access; a
// URN whose record cannot be read is removed and the next one tried.
TEST(DurovoVezizUtil, CachedFileDataReadsEachUrnOnce) {
    auto headers = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    // The order is the search order, with one outcome per URN: absent, unreadable, readable, and a
    // readable one that must not be reached.
    for (const char* urn : {"urn:gone", "urn:damaged", "urn:held", "urn:later"}) headers->addHeader("X-Content-URN", urn);
    auto record = store::AbstractObjectStoreEntry::createDefault("http://h/a", "m1", 0);
    auto metadata = std::make_shared<durovoveziz::MetadataImpl>(headers, record);

    auto files = std::make_shared<DamagedFileStore>();
    files->damaged = "urn:damaged";
    auto held = std::make_shared<PlainEntry>();
    auto later = std::make_shared<PlainEntry>();
    // The damaged record has to exist beforehand, or the containsKey check below would pass
    // without any removal.
    files->put("urn:damaged", std::make_shared<PlainEntry>(),
               store::AbstractObjectStoreEntry::createDefault("urn:damaged", "f0", 0));
    files->put("urn:held", held, store::AbstractObjectStoreEntry::createDefault("urn:held", "f1", 0));
    files->put("urn:later", later, store::AbstractObjectStoreEntry::createDefault("urn:later", "f2", 0));

    testsupport::LogCapture warnings("com.ravazivadazizod.durovoveziz.DurovoVezizUtil");
    auto data = durovoveziz::DurovoVezizConnection::getCachedFileData(files, metadata);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->urn, "urn:held");
    EXPECT_EQ(data->fileEntry, held);
    EXPECT_TRUE(data->fileName.empty());
    // A record that was only put counts 1, as urn:later shows; 2 here therefore means a single
    // counted read.
    EXPECT_EQ(files->getEntry("urn:held")->getAccessStatistics()->getAccessCount(), 2);
    EXPECT_EQ(files->getEntry("urn:later")->getAccessStatistics()->getAccessCount(), 1);
    EXPECT_FALSE(files->containsKey("urn:damaged"));
    ASSERT_EQ(warnings.lines().size(), 1u);
    // Searching backwards from position 0 makes this a prefix test, leaving the text of the
    // printed headers open.
    EXPECT_EQ(warnings.lines()[0].rfind("Caught Exception on read, removing entry : urn=urn:damaged, headers=", 0), 0u)
        << warnings.lines()[0];

    std::string urn;
    // The damaged record is gone by now, so this search passes over it as it does over urn:gone.
    EXPECT_EQ(DurovoVezizUtil::findActiveEntry(files, *headers, &urn), held);
    EXPECT_EQ(urn, "urn:held");
    files->remove("urn:held", false);
    EXPECT_EQ(DurovoVezizUtil::findActiveEntry(files, *headers, &urn), later);
    EXPECT_EQ(urn, "urn:later");
    files->remove("urn:later", false);
    // The preset text proves that the URN is written only when an entry is found.
    urn = "untouched";
    EXPECT_EQ(DurovoVezizUtil::findActiveEntry(files, *headers, &urn), nullptr);
    EXPECT_EQ(urn, "untouched");
    EXPECT_FALSE(durovoveziz::DurovoVezizConnection::getCachedFileData(files, metadata));
    EXPECT_FALSE(durovoveziz::DurovoVezizConnection::getCachedFileData(files, nullptr));
    EXPECT_FALSE(durovoveziz::DurovoVezizConnection::getCachedFileData(nullptr, metadata));
}

// StoreLock holds the very monitor the store's own operations take, so that
// another thread's write waits for the caller's run of reads; a store that
// locks itself in its own way is left to do so.
TEST(DurovoVezizUtil, StoreLockHoldsTheStoresOwnMonitor) {
    auto files = std::make_shared<store::MemoryFileStore>();
    store::ObjectStore<store::FileEntry>* asInterface = files.get();
    // The addresses must be equal: a lock on any other monitor would not hold back the store's own
    // operations.
    EXPECT_EQ(asInterface->getStoreMonitor(), &files->getMonitor());
    {
        durovoveziz::StoreLock sync(asInterface);
        EXPECT_TRUE(files->getMonitor().isHeldByCurrentThread());
        // A second thread does the asking, since the holder's own attempt would say nothing about
        // shutting others out. With try_lock it returns at once, so the join cannot hang, and a
        // lock it did obtain is given back there.
        std::atomic<bool> otherHas{false};
        auto other = platform::Thread::create([&] {
            otherHas = files->getMonitor().try_lock();
            if (otherHas) files->getMonitor().unlock();
        });
        other->start();
        other->join();
        EXPECT_FALSE(otherHas.load());
    }
    EXPECT_FALSE(files->getMonitor().isHeldByCurrentThread());
    // A null store must be accepted with nothing to lock; the cast gives the null pointer its
    // store type.
    durovoveziz::StoreLock none(static_cast<store::ObjectStore<store::FileEntry>*>(nullptr));
}
