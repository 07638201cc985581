// The cache context's start and stop: defaults for every component not set,
// and the stores on disk.

#include "durovoveziz/DurovoVezizContext.h"

#include "durovoveziz/CacheRulesFactory.h"
#include "durovoveziz/ContentVerifierFactory.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"
#include "durovoveziz/HeaderVerifierFactory.h"
#include "durovoveziz/ImmutableContentCacheRulesFactory.h"
#include "durovoveziz/KelvraClientFactory.h"
#include "durovoveziz/KelvraFileStoreImpl.h"
#include "durovoveziz/LoggingBridgeImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/NopContentVerifierFactory.h"
#include "durovoveziz/NopLoggerImpl.h"
#include "durovoveziz/RafManagerImpl.h"
#include "durovoveziz/SimpleKelvraClientFactory.h"
#include "durovoveziz/SingleSourceHeaderVerifierFactory.h"
#include "platform/Exception.h"
#include "store/SimpleFileEntryFactory.h"
#include "util/BelmoorDirCreator.h"

#include <exception>
#include <iostream>

namespace durovoveziz {

void DurovoVezizContext::init() {
    // Needs a shared_ptr owner already: on a context that has none, or from its constructor, this
    // throws std::bad_weak_ptr.
    const auto self = shared_from_this();
    // The directory found is stored in the context, so a second call skips the search. Without one
    // the call fails before any component is built.
    if (getBaseDir().empty()) {
        if (auto dir = util::BelmoorDirCreator::getBelmoorDir()) setBaseDir(*dir);
        else throw platform::IOException("No data directory for the cache");
    }
    const std::filesystem::path baseDir = getBaseDir();

    if (!getLogger()) {
        std::shared_ptr<Logger> logger;
        try {
            logger = std::make_shared<LoggingBridgeImpl>();
        } catch (const std::exception& e) {
            std::cerr << "Unable to instantiate LoggingBridgeImpl: " << e.what() << std::endl;
            logger = std::make_shared<NopLoggerImpl>();
        }
        // The context goes in before the logger is published, because getters read without the
        // context's lock and could otherwise hand out a logger that has none.
        logger->setContext(self);
        setLogger(logger);
    }
    // Not guarded by a check like its neighbours: the category is taken from the current logger on
    // every call and replaces one set earlier.
    setCacheCategory(getLogger()->getCategory(CACHE_QUERY_CATEGORY));

    if (!getFileEntryFactory()) setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
    if (!getKelvraClientFactory()) setKelvraClientFactory(std::make_shared<SimpleKelvraClientFactory>(getTimer()));
    if (!getCacheRulesFactory()) setCacheRulesFactory(std::make_shared<ImmutableContentCacheRulesFactory>());
    if (!getUrlCustomizer()) setUrlCustomizer(std::make_shared<DurovoVezizUrlCustomizerImpl>());
    // Must come after the file entry factory's default, which it receives. The open-file limit is
    // passed as the number it has now, so set it before init().
    if (!getRafManager()) setRafManager(std::make_shared<RafManagerImpl>(getMaxOpenRafs(), getFileEntryFactory()));
    if (!getMetadataStore()) {
        // Overwrites a metadata directory set earlier, but only when the default store is built:
        // base directory /data gives /data/metadata.
        setMetaDataStoreBaseDir(baseDir / "metadata");
        auto metadata =
            std::make_shared<MetadataStore>(getMetaDataStoreBaseDir(), "metadata", getMetadataCacheMaxEntries());
        metadata->setContext(self);
        setMetadataStore(metadata);
    }
    if (!getFileStore()) {
        setFileStoreBaseDir(baseDir / "cache");
        // The constructor raises IllegalArgumentException for a budget of 0 or below -1; the file
        // store then stays unset, and a later call tries again. What gets published is the wrapper
        // made over this store, not the store itself.
        auto disk = std::make_shared<DurovoVezizFileStore>(getFileStoreBaseDir(), "cache", getFileCacheMaxSize(), *this);
        setFileStore(KelvraFileStoreImpl::create(self, disk));
    }
    if (!getHeaderVerifierFactory()) setHeaderVerifierFactory(std::make_shared<SingleSourceHeaderVerifierFactory>());
    if (!getContentVerifierFactory()) setContentVerifierFactory(std::make_shared<NopContentVerifierFactory>());

    // Reached on every call, so components the caller supplied get the context as well as the
    // defaults. It has to follow the defaults above, since the getters' results are used without a
    // null check.
    getKelvraClientFactory()->setContext(self);
    getCacheRulesFactory()->setContext(self);
    getUrlCustomizer()->setContext(self);
    getHeaderVerifierFactory()->setContext(self);
    getContentVerifierFactory()->setContext(self);
}

// Each part is closed even when one before it fails; the first failure is
// raised afterwards.
void DurovoVezizContext::shutdown() {
    std::exception_ptr failure;
    // Keeps only the first exception; those of later steps are dropped.
    const auto step = [&](auto&& close) {
        try {
            close();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    // The file store goes first, so its live downloads are ended before the metadata store and the
    // open-file manager close. Nothing is unset here: a second call closes the same components
    // again.
    if (auto files = getFileStore()) step([&] { files->close(); });
    if (auto metadata = getMetadataStore()) step([&] { metadata->close(); });
    if (auto manager = getRafManager()) step([&] { manager->shutdown(); });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace durovoveziz
