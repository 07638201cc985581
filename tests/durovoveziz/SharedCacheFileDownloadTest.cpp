// The real download client writing into shared cache files made by the
// open-file manager, against test origins: a resumed download of unknown
// size, and a download in which the content verifier finds one block corrupt,
// which is fetched again from another source; both end byte-exact on disk and
// for a reader of the shared file.

#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManagerImpl.h"
#include "io/FileRaf.h"
#include "kelvra/ClientTestSupport.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/RepairTestSupport.h"
#include "kelvra/verifier/AbstractContentVerifier.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "store/FileEntryFactory.h"
#include "store/FileEntryImpl.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace durovoveziz {
namespace {

namespace fs = std::filesystem;
using clienttest::Bounded;
using kelvra::KelvraClient;
using util::Range;
using util::RangeSet;

constexpr auto LIMIT = std::chrono::seconds(20);
constexpr int64_t BLOCK = 65536;
constexpr int64_t SIZE = 4 * BLOCK + 1000;

std::string makeContent() {
    std::string c(static_cast<size_t>(SIZE), '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i * 131 + i / 7919) % 253);
    return c;
}

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PlainFactory : public store::FileEntryFactory {
public:
    std::shared_ptr<store::FileEntry> createFileEntry(const fs::path& file, RangeSet available, int64_t size) override {
        return std::make_shared<store::FileEntryImpl>(file, std::move(available), size);
    }
    std::shared_ptr<io::Raf> createRaf(const fs::path& file, const RangeSet&, int64_t) override {
        return std::make_shared<io::FileRaf>(file, "rw");
    }
};

// Checks 64 KiB blocks against the expected bytes on a verifier thread of
// its own: it waits until a block is written in the repair file, reads it
// with the data file's privileged key (the bytes are not committed yet),
// and reports it verified, or unwrites it and reports it corrupt. Held back
// until released, so that the test decides which sources are there when the
// checking begins.
class BlockCheckingVerifier : public kelvra::verifier::AbstractContentVerifier {
public:
    explicit BlockCheckingVerifier(std::string expected) : expected_(std::move(expected)) {}

    void release() {
        auto raf = getRepairRaf();
        platform::Synchronized sync(*raf->getIoLock());
        released_ = true;
        raf->getIoLock()->notifyAll();
    }
    std::vector<Range> corrupted() {
        platform::Synchronized sync(getMonitor());
        return corrupted_;
    }
    bool isClosed() override { return closeCalled(); }
    std::string toString() const override { return "BlockCheckingVerifier"; }
    // The download's goal runs to the end of the file, which for a file of
    // known size is its last byte.
    void setGoal(const RangeSet& goal) override {
        AbstractContentVerifier::setGoal(goal.intersect(RangeSet(Range(int64_t{0}, SIZE - 1))));
    }

protected:
    void doVerification() override {
        auto raf = getRepairRaf();
        const int64_t blocks = (SIZE + BLOCK - 1) / BLOCK;
        std::vector<bool> good(static_cast<size_t>(blocks), false);
        for (;;) {
            int64_t index = -1;
            bool ok = false;
            Range b(int64_t{0}, int64_t{0});
            {
                platform::Synchronized sync(*raf->getIoLock());
                for (;;) {
                    if (closeCalled()) return;
                    if (released_) {
                        for (int64_t i = 0; i < blocks && index < 0; ++i)
                            if (!good[static_cast<size_t>(i)] && raf->isCommitted(block(i))) index = i;
                    }
                    if (index >= 0) break;
                    try {
                        raf->getIoLock()->wait();
                    } catch (const platform::InterruptedException&) {
                        // A new goal or the close: look again.
                    }
                }
                b = block(index);
                std::string bytes(static_cast<size_t>(b.size()), '\0');
                int64_t done = 0;
                while (done < b.size()) {
                    const int32_t n = raf->seekAndRead(b.getMin() + done, reinterpret_cast<uint8_t*>(bytes.data()),
                                                       static_cast<int32_t>(done), static_cast<int32_t>(b.size() - done));
                    if (n <= 0) break;
                    done += n;
                }
                ok = done == b.size() &&
                     bytes == expected_.substr(static_cast<size_t>(b.getMin()), static_cast<size_t>(b.size()));
                // Unwritten before it is reported, so that its repair finds
                // it unwritten.
                if (!ok) raf->unwrite(b);
            }
            if (ok) {
                good[static_cast<size_t>(index)] = true;
                bytesVerified(b);
                if (checkDone()) return;
            } else {
                {
                    platform::Synchronized sync(getMonitor());
                    corrupted_.push_back(b);
                }
                bytesCorrupted(b);
            }
        }
    }

private:
    static Range block(int64_t i) { return Range(i * BLOCK, std::min<int64_t>(SIZE, (i + 1) * BLOCK) - 1); }

    const std::string expected_;
    bool released_ = false;  // under the repair file's io lock
    std::vector<Range> corrupted_;
};

class SharedCacheFileDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* a : {"127.0.0.1", "127.0.0.2"}) {
            testsupport::TestOrigin::Options options;
            options.address = a;
            origins_.push_back(std::make_unique<testsupport::TestOrigin>(options));
            origins_.back()->putContent("/file", content_);
        }
    }
    void TearDown() override {
        for (auto& c : clients_) {
            if (!c->isClosed()) {
                EXPECT_EQ(Bounded::run([c] { c->close(); }, LIMIT), "ok");
            }
        }
        manager_->shutdown();
        for (auto& o : origins_) o->stop();
    }

    std::string url(size_t origin) const { return origins_[origin]->url("/file"); }
    std::shared_ptr<KelvraClient> newClient() {
        auto c = KelvraClient::getInstance();
        clients_.push_back(c);
        return c;
    }
    // The bytes of the origin's ranged requests.
    RangeSet requested(size_t origin) {
        RangeSet asked;
        for (const auto& r : origins_[origin]->requests()) {
            const auto range = r.header("Range");
            if (!range) continue;
            const std::string spec = range->substr(range->find('=') + 1);
            const auto dash = spec.find('-');
            const int64_t min = std::stoll(spec.substr(0, dash));
            const std::string max = spec.substr(dash + 1);
            asked.add(Range(min, max.empty() ? SIZE - 1 : std::min<int64_t>(SIZE - 1, std::stoll(max))));
        }
        return asked;
    }
    std::string readAll(const std::shared_ptr<io::CommitRaf>& raf) {
        RafFileEntry entry(std::make_shared<store::FileEntryImpl>(cacheDir_ / "unused", RangeSet(), SIZE), raf);
        repairtest::StreamReader reader(entry.openStream());
        reader.join();
        EXPECT_EQ(reader.error(), "");
        return reader.bytes();
    }

    const std::string content_ = makeContent();
    testsupport::TempDir cacheDir_;
    std::shared_ptr<RafManagerImpl> manager_ = std::make_shared<RafManagerImpl>(50, std::make_shared<PlainFactory>());
    std::vector<std::unique_ptr<testsupport::TestOrigin>> origins_;
    std::vector<std::shared_ptr<KelvraClient>> clients_;
};

// A file of which an earlier run left the first part, resumed with its size
// unknown: only the rest is fetched, and the file ends byte-exact. Before,
// the shared file committed everything from -1 up at once and the download
// could not write a byte.
TEST_F(SharedCacheFileDownloadTest, AResumedDownloadOfUnknownSizeEndsByteExact) {
    constexpr int64_t HALF = 2 * BLOCK + 123;
    const fs::path file = cacheDir_ / "20260101" / "00" / "file-0-0.dat";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(content_.data(), HALF);
    }
    auto committed = std::make_shared<RangeSet>(Range(int64_t{0}, HALF - 1));
    std::shared_ptr<io::CommitRaf> handle;
    {
        platform::Synchronized sync(manager_->getLock());
        ASSERT_FALSE(manager_->getSharedRaf("file-0-0.dat"));
        handle = manager_->createSharedRaf("file-0-0.dat", file, committed, -1);
    }

    auto client = newClient();
    const platform::URL authority(url(0));
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(authority, -1));
    client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>());
    client->addSource(authority);
    const RangeSet missing(Range(HALF, true));
    client->schedule(missing);
    client->downloadOnDemand(handle);
    client->getDownloader()->setGoal(missing);
    ASSERT_EQ(Bounded::run([&] { client->finishDownload(); }, LIMIT), "ok");
    ASSERT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");

    const RangeSet asked = requested(0);
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_GE(asked.getMin(), HALF) << asked.toString();
    // A reader of the shared file gets every byte and then the end.
    EXPECT_TRUE(readAll(handle) == content_);
    handle.reset();
    manager_->shutdown();
    EXPECT_TRUE(contentOf(file) == content_);
}

// The first source corrupts bytes of block 2; it alone fetches the file, and
// the checking begins once a good source has joined. The verifier finds the
// block corrupt, the repair fetches it again from the good source, and the
// file ends byte-exact on disk and for readers.
TEST_F(SharedCacheFileDownloadTest, ACorruptBlockIsFetchedAgainAndTheFileEndsByteExact) {
    std::string bad = content_;
    for (int64_t i = 2 * BLOCK + 100; i < 2 * BLOCK + 900; ++i)
        bad[static_cast<size_t>(i)] = static_cast<char>(bad[static_cast<size_t>(i)] ^ 0x5a);
    origins_[1]->putContent("/file", bad);

    const fs::path file = cacheDir_ / "fresh.dat";
    auto handle = manager_->createSharedRaf("fresh.dat", file, nullptr, SIZE);

    auto client = newClient();
    client->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    auto verifier = std::make_shared<BlockCheckingVerifier>(content_);
    client->setHeaderVerifier(
        std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(url(1)), SIZE));
    client->setContentVerifier(verifier);
    client->addSource(platform::URL(url(1)));
    client->schedule(RangeSet(Range(int64_t{0}, SIZE - 1)));
    client->downloadOnDemand(handle);
    // The first fetch is done by the corrupting source alone.
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (client->getDownloader()->getEngine()->getState() < kelvra::DownloadEngine::DONE) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client->addSource(platform::URL(url(0)));
    verifier->release();

    ASSERT_EQ(Bounded::run([&] { client->finishDownload(); }, LIMIT), "ok");
    ASSERT_EQ(verifier->corrupted().size(), 1u);
    EXPECT_EQ(verifier->corrupted()[0].toString(), Range(2 * BLOCK, 3 * BLOCK - 1).toString());
    // The good source served the repair.
    EXPECT_FALSE(requested(0).intersect(RangeSet(Range(2 * BLOCK, 3 * BLOCK - 1))).isEmpty());
    ASSERT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");

    EXPECT_TRUE(readAll(handle) == content_);
    handle.reset();
    manager_->shutdown();
    EXPECT_TRUE(contentOf(file) == content_);
}

}  // namespace
}  // namespace durovoveziz
