#include "durovoveziz/DurovoVezizPrimitiveFileEntryStore.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManager.h"
#include "io/CommitRaf.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizPrimitiveFileEntryStore");
    return l;
}

std::shared_ptr<store::FileEntryFactory> factoryOf(const DurovoVezizContext& context) {
    auto factory = context.getFileEntryFactory();
    if (!factory) throw platform::NullPointerException("fileEntryFactory");
    return factory;
}

}  // namespace

DurovoVezizPrimitiveFileEntryStore::DurovoVezizPrimitiveFileEntryStore(std::filesystem::path baseDir,
                                                                       std::shared_ptr<EntryStore> entryStore,
                                                                       const DurovoVezizContext& context)
    : TrackingPrimitiveFileEntryStore(std::move(baseDir), std::move(entryStore), factoryOf(context)),
      rafManager_(context.getRafManager()) {
    if (!rafManager_) throw platform::NullPointerException("rafManager");
}

std::string DurovoVezizPrimitiveFileEntryStore::toString() const {
    return "DurovoVezizPrimitiveFileEntryStore[" + getBaseDir().string() + "]";
}

DurovoVezizPrimitiveFileEntryStore::Value DurovoVezizPrimitiveFileEntryStore::readObject(
    const std::string& key, const std::filesystem::path& file) {
    platform::Synchronized sync(lock_);
    LOG4CXX_DEBUG(logger(), "readObject() -- " << key);
    Value entry = TrackingPrimitiveFileEntryStore::readObject(key, file);
    if (!entry) return entry;

    std::shared_ptr<io::CommitRaf> raf;
    {
        platform::Synchronized manager(rafManager_->getLock());
        const auto create = [&] {
            return rafManager_->createSharedRaf(key, file, std::make_shared<util::RangeSet>(entry->getAvailableBytes()),
                                                entry->getFileSize());
        };
        raf = rafManager_->getSharedRaf(key);
        if (!raf) {
            LOG4CXX_DEBUG(logger(), "readObject() creating new Raf -- " << key);
            raf = create();
        } else {
            LOG4CXX_DEBUG(logger(), "readObject() using shared Raf -- " << key);
            bool stale = false;
            {
                const std::shared_ptr<platform::Monitor> chainLock = raf->getIoLock();
                platform::Synchronized chain(*chainLock);
                stale = raf->isClosed() || raf->getMode() == "r";
            }
            if (stale) {
                LOG4CXX_DEBUG(logger(),
                              "readObject() creating new Raf because existing Raf is closed or readonly -- " << key);
                raf = create();
            }
        }
    }
    return std::make_shared<RafFileEntry>(std::move(entry), std::move(raf));
}

}  // namespace durovoveziz
