#include "durovoveziz/DurovoVezizPrimitiveFileEntryStore.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManager.h"
#include "io/CommitRaf.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "store/TrackingFileEntry.h"

#include <atomic>
#include <typeinfo>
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

namespace {

// A chain that the store may not hand out again: closed, or left read-only
// by a flush or an eviction.
bool isStale(io::CommitRaf& raf) {
    const std::shared_ptr<platform::Monitor> chainLock = raf.getIoLock();
    platform::Synchronized chain(*chainLock);
    return raf.isClosed() || raf.getMode() == "r";
}

// What the read cache keeps: the file's own entry (the target), and the
// registered chain last found usable for it. The manager makes a chain
// read-only or closes it only once the chain has left its table, so a chain
// it still hands out that was usable once is usable still; asking a chain
// means a lock and a call through each of its layers, as much as the rest of
// a cached read. The address is compared, never followed.
class KeptFileEntry final : public store::FilterFileEntry {
public:
    explicit KeptFileEntry(std::shared_ptr<store::FileEntry> file) : FilterFileEntry(std::move(file)) {}
    std::shared_ptr<platform::InputStream> openStream() override { return target_->openStream(); }
    std::atomic<const void*> usableChain{nullptr};
};

}  // namespace

DurovoVezizPrimitiveFileEntryStore::Value DurovoVezizPrimitiveFileEntryStore::keptFormOf(const Value& entry) {
    const auto* raf = dynamic_cast<const RafFileEntry*>(entry.get());
    if (!raf) return Value();
    const auto* tracking = dynamic_cast<const store::TrackingFileEntry*>(raf->getTarget().get());
    if (!tracking) return Value();
    auto kept = std::make_shared<KeptFileEntry>(tracking->getTarget());
    kept->usableChain.store(raf->getRaf().get());
    return kept;
}

DurovoVezizPrimitiveFileEntryStore::Value DurovoVezizPrimitiveFileEntryStore::entryOver(const std::string& key,
                                                                                        const Value& kept) {
    // A kept form is of this exact type or not one at all: told by its type
    // alone, without a walk of the class graph on every cached read.
    if (!kept || typeid(*kept) != typeid(KeptFileEntry)) return Value();
    auto* form = static_cast<KeptFileEntry*>(dynamic_cast<void*>(kept.get()));
    std::shared_ptr<io::CommitRaf> raf;
    {
        platform::Synchronized manager(rafManager_->getLock());
        raf = rafManager_->getSharedRaf(key);
    }
    if (!raf) return Value();
    if (form->usableChain.load() != raf.get()) {
        if (isStale(*raf)) return Value();
        form->usableChain.store(raf.get());
    }
    return std::make_shared<RafFileEntry>(store::TrackingFileEntry::create(form->getTarget(), getTracker(), key),
                                          std::move(raf));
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
