// The metadata store: header files in the stored text form under the
// store's directory, entries counted against a budget of entries, the
// evictor woken at 90 %.

#include "durovoveziz/MetadataImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "net/EndToEndHeaders.h"
#include "store/AbstractObjectStore.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using durovoveziz::MetadataStore;
using testsupport::eventually;
using testsupport::messageOf;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const net::EndToEndHeaders> headers(const std::string& type) {
    auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    h->addHeader("Content-Type", type);
    h->addHeader("Connection", "close");  // hop-by-hop: never stored
    return h;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Sleeps {
    std::mutex m;
    std::vector<int64_t> calls;
    durovoveziz::BoundedObjectStoreEvictor::Sleeper sleeper() {
        return [this](platform::Monitor&, int64_t ms) {
            std::lock_guard<std::mutex> g(m);
            calls.push_back(ms);
            return false;
        };
    }
    std::vector<int64_t> get() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};

TEST(MetadataStoreTest, HeadersAreHeadFilesThatSurviveAReopen) {
    testsupport::TempDir dir("metadata-store-test");
    const fs::path base = dir / "metadata";
    std::string id;
    {
        MetadataStore s(base, "metadata", 100);
        EXPECT_EQ(s.getStorageCost(), 0);
        s.put("http://example.com/a?b=1", headers("text/plain"));
        id = s.getEntry("http://example.com/a?b=1")->getUniqueId();
        EXPECT_EQ(s.getStorageCost(), 1);
        s.close();
    }
    EXPECT_TRUE(fs::is_regular_file(base / "metadata-index.dir"));
    EXPECT_TRUE(fs::is_regular_file(base / "metadata-meta.pag"));
    ASSERT_NE(id.find(".head"), std::string::npos) << id;
    EXPECT_NE(id.find("/00/example.com"), std::string::npos) << id;
    EXPECT_EQ(readFile(base / id), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Serialize-Version: 1.0\r\n\r\n");

    MetadataStore s(base, "metadata", 100);
    EXPECT_EQ(s.getStorageCost(), 1);
    auto back = s.get("http://example.com/a?b=1");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getResponseCode(), 200);
    EXPECT_EQ(back->getHeader("Content-Type"), "text/plain");
    EXPECT_EQ(s.getEntry("http://example.com/a?b=1")->getAccessStatistics()->getAccessCount(), 2);
    s.close();

    // The reads' counts, held in memory, are written by close.
    MetadataStore third(base, "metadata", 100);
    EXPECT_EQ(third.getEntry("http://example.com/a?b=1")->getAccessStatistics()->getAccessCount(), 2);
    third.close();
}

TEST(MetadataStoreTest, EntriesOfOneSecondGetTheirOwnFiles) {
    testsupport::TempDir dir("metadata-store-test");
    MetadataStore s(dir / "metadata", "metadata", -1);
    EXPECT_FALSE(s.getEvictor().hasThread());
    s.put("http://a/x", headers("a"));
    s.put("http://b/x", headers("b"));
    const std::string a = s.getEntry("http://a/x")->getUniqueId();
    const std::string b = s.getEntry("http://b/x")->getUniqueId();
    EXPECT_NE(a, b);
    s.close();
    EXPECT_NE(readFile(dir / "metadata" / a), readFile(dir / "metadata" / b));
}

TEST(MetadataStoreTest, CostCountsIndexKeysAtStart) {
    testsupport::TempDir dir("metadata-store-test");
    {
        MetadataStore s(dir.path(), "metadata", 100);
        for (int i = 0; i < 4; ++i) s.put("http://h/" + std::to_string(i), headers("x"));
        s.link("http://h/0", "urn:sha1:X");
        EXPECT_EQ(s.getStorageCost(), 4);
        s.close();
    }
    MetadataStore s(dir.path(), "metadata", 100);
    EXPECT_EQ(s.getStorageCost(), 5);
    EXPECT_EQ(s.size(), 5);
    s.close();
}

TEST(MetadataStoreTest, OnlyCostsOfOneAreTaken) {
    testsupport::TempDir dir("metadata-store-test");
    MetadataStore s(dir.path(), "metadata", 100);
    auto e = s.createEntry("http://h/x", nullptr)->clone();
    auto stats = e->getAccessStatistics()->clone();
    stats->setStorageCost(2);
    e->setAccessStatistics(stats);
    EXPECT_NE(messageOf([&] { s.put("http://h/x", headers("x"), e, false); }).find("storeGrew(2)"),
              std::string::npos);
    EXPECT_EQ(s.getStorageCost(), 0);
    s.close();
}

// With a budget of 10 the ninth entry wakes the evictor (9 >= 9.0), the
// eighth does not; the evictor then brings the store below its mark.
TEST(MetadataStoreTest, NinthOfTenWakesTheEvictor) {
    testsupport::TempDir dir("metadata-store-test");
    Sleeps sleeps;
    MetadataStore s(dir.path(), "metadata", 10, sleeps.sleeper());
    ASSERT_TRUE(eventually([&] { return s.getEvictor().isIdle(); }));
    for (int i = 0; i < 8; ++i) s.put("http://h/" + std::to_string(i), headers("x"));
    EXPECT_TRUE(sleeps.get().empty());
    s.put("http://h/8", headers("x"));
    ASSERT_TRUE(eventually([&] { return s.getEvictor().getRemovalCount() == 1 && s.getEvictor().isIdle(); }));
    // Woken: the long sleep; then the cost it reads is between the marks.
    EXPECT_EQ(sleeps.get(), (std::vector<int64_t>{10000, 500}));
    EXPECT_EQ(s.getStorageCost(), 8);
    EXPECT_EQ(s.size(), 8);
    s.close();
    EXPECT_FALSE(s.getEvictor().hasThread());
}

// Past its budget a put evicts in the caller's thread: here the evictor's
// thread is held in its first pause for the whole test, and the cost still
// never goes above the budget.
TEST(MetadataStoreTest, PutsPastTheBudgetEvictThemselves) {
    testsupport::TempDir dir("metadata-store-test");
    std::atomic<bool> held{false};
    MetadataStore s(dir.path(), "metadata", 20, [&](platform::Monitor& m, int64_t) {
        held = true;
        for (;;) m.wait();  // until close interrupts the thread
        return false;
    });
    // The thread waits idle before the first put: one that looked at the
    // cost only after the puts below would run a pass of its own first.
    ASSERT_TRUE(eventually([&] { return s.getEvictor().isIdle(); }));
    for (int i = 0; i < 18; ++i) s.put("http://h/" + std::to_string(i), headers("x"));
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    for (int i = 18; i < 30; ++i) {
        s.put("http://h/" + std::to_string(i), headers("x"));
        EXPECT_LE(s.getStorageCost(), 20) << i;
    }
    EXPECT_EQ(s.getStorageCost(), 20);
    EXPECT_EQ(s.size(), 20);
    EXPECT_EQ(s.getEvictor().getRemovalCount(), 10);
    s.close();
    EXPECT_FALSE(s.getEvictor().hasThread());
}

TEST(MetadataStoreTest, FullStoreIsBroughtBelowItsMark) {
    testsupport::TempDir dir("metadata-store-test");
    {
        MetadataStore s(dir.path(), "metadata", -1);
        for (int i = 0; i < 30; ++i) s.put("http://h/" + std::to_string(i), headers("x"));
        s.close();
    }
    Sleeps sleeps;
    MetadataStore s(dir.path(), "metadata", 20, sleeps.sleeper());
    ASSERT_TRUE(eventually([&] { return s.getEvictor().isIdle(); }));
    EXPECT_EQ(s.getStorageCost(), 17);
    EXPECT_EQ(s.size(), 17);
    s.close();
}

TEST(MetadataStoreTest, MetadataImplText) {
    auto entry = store::AbstractObjectStoreEntry::createDefault("k", "id", 5);
    durovoveziz::MetadataImpl m(headers("text/html"), entry);
    EXPECT_EQ(m.toString(), "MetadataImpl[headers=" + m.getHeaders()->toString() + ", entry=" + entry->toString() + "]");
    EXPECT_EQ(m.getEntry(), entry);
}

}  // namespace
