// The cache context's start and stop: defaults for what was not set, the
// stores on disk, and a second start that builds nothing new.

#include "durovoveziz/CacheRulesFactory.h"
#include "durovoveziz/ContentVerifierFactory.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizUrlCustomizer.h"
#include "durovoveziz/HeaderVerifierFactory.h"
#include "durovoveziz/KelvraClientFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/RafManager.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/URL.h"
#include "store/FileStore.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using durovoveziz::DurovoVezizContext;
using testsupport::messageOf;
namespace fs = std::filesystem;

namespace {

// Only the base directory is set before init(), so each getter checked for non-null below returns
// something that init() itself supplied.
TEST(DurovoVezizContextInitTest, InitBuildsTheStoresAndFillsTheDefaults) {
    testsupport::TempDir dir("context-init-test");
    auto context = std::make_shared<DurovoVezizContext>();
    context->shutdown();  // nothing built yet: nothing to close
    context->setBaseDir(dir.path());
    context->init();
    // The paths are relative to the temporary directory, and the failing one is printed through f.
    // They sample both stores and both file endings, .dir and .pag.
    for (const char* f : {"metadata/metadata-index.dir", "metadata/metadata-meta.pag", "cache/cache-index.pag",
                          "cache/cache-meta.dir"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    // Neither store directory was set by the test. Each is derived from the base directory: cache
    // for files, metadata for headers.
    EXPECT_EQ(context->getFileStoreBaseDir(), dir / "cache");
    EXPECT_EQ(context->getMetaDataStoreBaseDir(), dir / "metadata");
    EXPECT_NE(context->getLogger(), nullptr);
    EXPECT_NE(context->getCacheCategory(), nullptr);
    EXPECT_NE(context->getFileEntryFactory(), nullptr);
    EXPECT_NE(context->getKelvraClientFactory(), nullptr);
    EXPECT_NE(context->getCacheRulesFactory(), nullptr);
    EXPECT_NE(context->getUrlCustomizer(), nullptr);
    EXPECT_NE(context->getRafManager(), nullptr);
    EXPECT_NE(context->getHeaderVerifierFactory(), nullptr);
    EXPECT_NE(context->getContentVerifierFactory(), nullptr);
    // The casts pin the concrete default classes. They are ASSERTs because the test later calls
    // put() through the metadata pointer, which must not be null.
    ASSERT_NE(std::dynamic_pointer_cast<durovoveziz::KelvraFileStoreImpl>(context->getFileStore()), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<durovoveziz::MetadataStore>(context->getMetadataStore()), nullptr);

    // A second start builds nothing new.
    const auto files = context->getFileStore();
    // Holding these shared pointers keeps the first objects alive across the second init(). A
    // replacement therefore could not land on a freed address and compare equal by chance.
    const auto metadata = context->getMetadataStore();
    const auto manager = context->getRafManager();
    context->init();
    EXPECT_EQ(context->getFileStore(), files);
    EXPECT_EQ(context->getMetadataStore(), metadata);
    EXPECT_EQ(context->getRafManager(), manager);

    // Headers stored through the context survive a restart.
    auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    h->addHeader("Content-Type", "text/plain");
    metadata->put("http://example.com/x", h);
    // The first context stays in scope until the test ends, so this call, not its destructor, has
    // to finish its work on the files before another context opens the same directory.
    context->shutdown();

    auto again = std::make_shared<DurovoVezizContext>();
    again->setBaseDir(dir.path());
    again->init();
    auto back = again->getMetadataStore()->get("http://example.com/x");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getHeader("Content-Type"), "text/plain");
    again->shutdown();
}

TEST(DurovoVezizContextInitTest, BadFileCacheBudgetFailsInit) {
    testsupport::TempDir dir("context-init-test");
    auto context = std::make_shared<DurovoVezizContext>();
    context->setBaseDir(dir.path());
    // Zero is neither positive nor -1. The setter accepts it without complaint, and the value is
    // rejected only when init() runs.
    context->setFileCacheMaxSize(0);
    EXPECT_EQ(messageOf([&] { context->init(); }),
              "Invalid value for maxByteCount : 0 The value must be positive or -1.");
    // The metadata store is built before the file store, so a bad file budget leaves the first in
    // place and the second null.
    EXPECT_EQ(context->getFileStore(), nullptr);
    EXPECT_NE(context->getMetadataStore(), nullptr);  // what was built stays
    // Shutdown has to cope with a half-started context, here one with a metadata store but no file
    // store.
    context->shutdown();
}

TEST(DurovoVezizContextInitTest, DefaultVerifierFactoriesGiveASingleSourceAndAnAcceptAllVerifier) {
    testsupport::TempDir dir("context-init-test");
    auto context = std::make_shared<DurovoVezizContext>();
    context->setBaseDir(dir.path());
    context->init();
    const platform::URL url("http://127.0.0.1:1/file");
    auto hv = std::dynamic_pointer_cast<kelvra::verifier::SingleSourceHeaderVerifier>(
        context->getHeaderVerifierFactory()->createHeaderVerifier(url, nullptr, nullptr));
    ASSERT_NE(hv, nullptr);
    EXPECT_EQ(hv->getAuthority().toString(), url.toString());
    // No response has been given to the verifier yet, so the size is -1, which cannot be mistaken
    // for an empty file.
    EXPECT_EQ(hv->getFileSize(), -1);
    // cv stays held to the end of the test, so the verifier created next must have a different
    // address if it is really a new object.
    auto cv = context->getContentVerifierFactory()->createContentVerifier(url, nullptr, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<kelvra::verifier::NopVerifier>(cv), nullptr);
    // A new verifier for every download.
    EXPECT_NE(context->getContentVerifierFactory()->createContentVerifier(url, nullptr, nullptr), cv);
    context->shutdown();
}

}  // namespace
