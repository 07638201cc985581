// The cache's storage killed with SIGKILL: a child process runs the cache
// context (a finished download through the real client against the test
// origin, header sets in the metadata store), shuts it down, starts it again
// and keeps writing until it is killed. The stores reopened afterwards hold
// everything the shutdown wrote, and what the killed run had not yet written
// is either whole or absent.

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManager.h"
#include "io/CommitRaf.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "store/AbstractObjectStore.h"
#include "store/ObjectStore.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestDownloadDelegate.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using durovoveziz::DurovoVezizContext;
using durovoveziz::KelvraFileStoreImpl;
using testsupport::eventually;
namespace fs = std::filesystem;

namespace {

constexpr int64_t SIZE = 200000;
constexpr int FIRST_RUN_ENTRIES = 60;
const char* const URN = "urn:sha1:KILLED";

std::string urlOf(int i) { return "http://example.com/page/" + std::to_string(i) + "?q=" + std::to_string(i * 7); }

std::shared_ptr<net::EndToEndHeaders> headersOf(int i) {
    auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    h->addHeader("Content-Type", "text/plain");
    h->addHeader("ETag", "\"" + std::to_string(i) + "\"");
    return h;
}

std::string readAll(const std::shared_ptr<platform::InputStream>& in) {
    std::string out;
    uint8_t buf[8192];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
    return out;
}

std::shared_ptr<DurovoVezizContext> started(const fs::path& base) {
    auto context = std::make_shared<DurovoVezizContext>();
    context->setBaseDir(base);
    context->init();
    return context;
}

// Downloads the origin's file into the live store under URN and waits until
// its life cycle has flushed it to the disk store and closed.
void downloadIntoTheCache(DurovoVezizContext& context, testsupport::TestOrigin& origin) {
    auto files = std::dynamic_pointer_cast<KelvraFileStoreImpl>(context.getFileStore());
    if (!files) throw std::runtime_error("no live store");
    auto manager = context.getRafManager();
    const std::string fileName =
        files->pickUniqueFileName(origin.url("/file"), store::AbstractObjectStoreEntry::currentTimeMillis());
    std::shared_ptr<io::CommitRaf> handle;
    {
        platform::Synchronized sync(manager->getLock());
        handle = manager->createSharedRaf(fileName, files->getBaseDir() / fileName, nullptr, SIZE);
    }
    auto client = kelvra::KelvraClient::getInstance();
    const platform::URL url(origin.url("/file"));
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, SIZE));
    client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>());
    client->addSource(url);
    client->schedule(util::RangeSet(util::Range(int64_t{0}, SIZE - 1)));
    auto delegate = std::make_shared<testsupport::TestDownloadDelegate>(client, handle, SIZE);
    {
        platform::Synchronized sync(files->getMonitor());
        files->put(URN, delegate, fileName);
    }
    auto entry = std::dynamic_pointer_cast<durovoveziz::KelvraFileEntry>(files->peek(URN));
    if (!entry) throw std::runtime_error("no live entry");
    auto in = entry->openStream();
    entry->download();
    if (readAll(in).size() != static_cast<size_t>(SIZE)) throw std::runtime_error("short download");
    in->close();
    entry.reset();
    if (!eventually([&] { return files->getLifeCycleCount() == 0; }, std::chrono::seconds(60)))
        throw std::runtime_error("the download was never flushed");
}

TEST(CacheKillTest, KilledAfterShutdownAndMidWorkLosesNothingShutdownWrote) {
    testsupport::TempDir dir("cache-kill-test");
    const std::string content = testsupport::pattern(SIZE, 5);

    // Forked before this process has any thread of its own.
    testsupport::ChildProcess child([&] {
        try {
            testsupport::TestOrigin origin;
            origin.putContent("/file", content);
            auto context = started(dir.path());
            downloadIntoTheCache(*context, origin);
            // Queued in the write-behind stores, paced: most are still
            // pending when the shutdown comes.
            for (int i = 0; i < FIRST_RUN_ENTRIES; ++i) context->getMetadataStore()->put(urlOf(i), headersOf(i));
            context->shutdown();
            std::fputs("shut down\n", stderr);

            // A second run, killed while it writes.
            auto again = started(dir.path());
            for (int i = FIRST_RUN_ENTRIES;; ++i) {
                again->getMetadataStore()->put(urlOf(i), headersOf(i));
                again->getMetadataStore()->get(urlOf(i % FIRST_RUN_ENTRIES));
                if (i == FIRST_RUN_ENTRIES + 50) std::fputs("working\n", stderr);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
            std::_Exit(3);
        }
    });
    ASSERT_TRUE(child.waitForErr("working", std::chrono::seconds(120))) << child.wait().err;
    child.signal(SIGKILL);
    const auto result = child.wait();
    ASSERT_EQ(result.signal, SIGKILL) << result.err;

    auto context = started(dir.path());
    const auto metadata = context->getMetadataStore();
    for (int i = 0; i < FIRST_RUN_ENTRIES; ++i) {
        auto h = metadata->get(urlOf(i));
        ASSERT_NE(h, nullptr) << i;
        EXPECT_EQ(h->getHeader("ETag"), "\"" + std::to_string(i) + "\"") << i;
    }
    // What the killed run wrote: whole, absent, or a header file that is
    // missing (a failed read, after which the entry can be removed).
    for (int i = FIRST_RUN_ENTRIES; i < FIRST_RUN_ENTRIES + 5000; ++i) {
        try {
            if (auto h = metadata->get(urlOf(i))) {
                EXPECT_EQ(h->getHeader("ETag"), "\"" + std::to_string(i) + "\"") << i;
            }
        } catch (const platform::IOException&) {
            metadata->remove(urlOf(i));
            EXPECT_FALSE(metadata->containsKey(urlOf(i))) << i;
        }
    }

    auto found = std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(context->getFileStore()->getFileEntry(URN));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getFileSize(), SIZE);
    auto in = found->openStream();
    EXPECT_TRUE(readAll(in) == content);
    in->close();
    found.reset();
    context->shutdown();
}

}  // namespace
