#pragma once
// The disk side of the cache's file store: a bounded object store of the
// finished (or ended) downloads' content files, whose budget and cost are
// bytes, and whose evictor removes the least valuable files once 90 % of the
// budget is held.
//
// In baseDir, each below a write-behind store (queue of 1000), a
// negative-caching store (1000 keys) and a caching store (1000 values):
//   name-meta.dir/.pag   unique id -> entry record (size and available
//                        bytes as attributes, storage cost = bytes present)
//   name-index.dir/.pag  key -> unique id
//   yyyyMMdd/hh/*.dat    the content files; the value store rebuilds their
//                        entries from the very record chain above
// A record is the only place that knows which bytes a file holds, so entries
// come ready-made from the live store's flush; a bare put is refused.
//
// The cost starts as the bytes present in the ".dat" files below baseDir:
// per file the smaller of its length and the bytes the file system has
// allocated for it, so a sparse or unfinished download counts only what it
// holds (the removal of its entry later subtracts only those bytes).
//
// Reads keep the id and plain file entry of the keys read lately, so that a
// read of such a key builds no entry from its record: it only wraps the kept
// entry for its reader (tracked, over the file's registered chain). Every
// write of a key's index entry, value or record drops the key from that
// cache, so a read never sees an entry older than the store's record; a key
// whose file has no usable chain registered is read through the stores
// below, which make one.
//
// Every operation holds the store's monitor; close waits for the evictor
// only after releasing it.

#include "durovoveziz/BoundedObjectStoreEvictor.h"
#include "durovoveziz/DurovoVezizPrimitiveFileEntryStore.h"
#include "store/BoundedObjectStore.h"
#include "store/FileStore.h"
#include "store/PrimitiveBackedObjectStore.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace durovoveziz {

class DurovoVezizContext;

class DurovoVezizFileStore : public store::PrimitiveBackedObjectStore<store::FileEntry>,
                             public store::BoundedObjectStore<store::FileEntry>,
                             public store::FileStore {
public:
    using Value = store::ObjectStore<store::FileEntry>::Value;
    using EntryPtr = store::ObjectStore<store::FileEntry>::EntryPtr;
    using KeySet = store::ObjectStore<store::FileEntry>::KeySet;

    static constexpr int32_t QUEUE_LIMIT = 1000;
    static constexpr int32_t CACHE_SIZE = 1000;
    // Reads' access updates are held in memory and written in batches (see
    // PrimitiveBackedObjectStore): at most this many, for at most this long.
    static constexpr size_t HELD_ACCESSES = 10000;
    static constexpr int64_t HELD_ACCESS_MILLIS = 10000;
    // Keys whose id and file entry the store itself keeps for its reads.
    static constexpr size_t READ_CACHE = 2 * CACHE_SIZE;

    // maxByteCount: positive, or -1 unbounded; otherwise platform::
    // IllegalArgumentException "Invalid value for maxByteCount : " + n +
    // " The value must be positive or -1.". The context supplies the
    // file-entry factory and the open-file manager.
    DurovoVezizFileStore(const std::filesystem::path& baseDir, const std::string& name, int64_t maxByteCount,
                         const DurovoVezizContext& context, BoundedObjectStoreEvictor::Sleeper evictorSleeper = {});
    ~DurovoVezizFileStore() override;

    using PrimitiveBackedObjectStore<store::FileEntry>::put;
    using PrimitiveBackedObjectStore<store::FileEntry>::remove;

    void checkEvict();
    // The three stores (index, values, records), then the evictor.
    void close() override;
    // Always platform::IllegalStateException: entries come ready-made.
    EntryPtr createEntry(const std::string& key, const Value& value) override;
    const std::filesystem::path& getBaseDir() const;
    const std::shared_ptr<EntryStore>& getEntryStore() const { return entryStore_; }
    const std::shared_ptr<UniqueIdStore>& getUniqueIdStore() const { return uniqueIdStore_; }
    std::shared_ptr<DurovoVezizPrimitiveFileEntryStore> getValueStore();
    // get (an access) of the key.
    std::shared_ptr<store::FileEntry> getFileEntry(const std::string& key) override;
    int64_t getMaxStorageCost() override;
    int64_t getStorageCost() override;
    bool isReadyForRemoval(const std::string& key) override;
    BoundedObjectStoreEvictor& getEvictor() { return *evictor_; }

    // The bytes present in the files below dir whose names end in ".dat":
    // per file the smaller of its length and its allocated bytes. Every
    // directory is visited once, also through links.
    static int64_t presentBytes(const std::filesystem::path& dir);

protected:
    // The read cache keeps the plain entry of a file; each read gets its own
    // tracked entry over it and the file's registered chain.
    Value keptForm(const std::string& id, const Value& value) override;
    Value issue(const std::string& id, const Value& kept) override;
    void storeGrew(int64_t n) override;
    void storeShrunk(int64_t n) override;

private:
    struct Chains;
    DurovoVezizFileStore(Chains chains, int64_t maxByteCount, BoundedObjectStoreEvictor::Sleeper evictorSleeper);
    static Chains buildChains(const std::filesystem::path& baseDir, const std::string& name,
                              const DurovoVezizContext& context);

    const std::shared_ptr<DurovoVezizPrimitiveFileEntryStore> fileEntryStore_;
    const int64_t maxByteCount_;
    int64_t byteCount_ = 0;
    std::unique_ptr<BoundedObjectStoreEvictor> evictor_;
};

}  // namespace durovoveziz
