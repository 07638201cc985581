#pragma once
// The cached response headers of every cached URL: a bounded object store
// whose values are end-to-end header sets, one ".head" file each, whose
// budget is a number of entries, and whose evictor drops the least valuable
// entries once 90 % of the budget is reached.
//
// In baseDir, each below a write-behind store (queue of 1000), a
// negative-caching store (1000 keys) and a caching store (1000 values):
//   name-index.dir/.pag   key -> unique id
//   yyyyMMdd/hh/*.head    unique id -> headers, in the header text form
//   name-meta.dir/.pag    unique id -> entry record
// A new entry's unique id is a name the picker makes from its first key;
// entries cost 1, so the cost counts them. At start the cost is the number of
// keys in the index (an entry with two keys counts twice).
//
// A header file that has gone or cannot be read is a failure of the read
// (platform::IOException), not an absent value: the caller removes the entry.
//
// Past its budget the store does not wait for its evictor: a put that leaves
// the cost above the budget runs eviction passes itself, in the caller's
// thread, until the cost is within the budget again (or a pass finds nothing
// to remove). Between 90 % and the budget the evictor's thread alone evicts,
// at its pace; a thread that evicts in the background cannot keep up with
// writers that store entries back to back.
//
// Every operation holds the store's monitor; createEntry takes none (the
// picker locks itself). close waits for the evictor only after releasing
// the monitor, so an eviction pass waiting for it can finish.

#include "durovoveziz/BoundedObjectStoreEvictor.h"
#include "durovoveziz/UniqueDateFileNamePicker.h"
#include "store/BoundedObjectStore.h"
#include "store/PrimitiveBackedObjectStore.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace net {
class EndToEndHeaders;
}

namespace durovoveziz {

class DurovoVezizContext;

class MetadataStore : public store::PrimitiveBackedObjectStore<const net::EndToEndHeaders>,
                      public store::BoundedObjectStore<const net::EndToEndHeaders> {
public:
    using Headers = const net::EndToEndHeaders;
    using Value = store::ObjectStore<Headers>::Value;
    using EntryPtr = store::ObjectStore<Headers>::EntryPtr;
    using KeySet = store::ObjectStore<Headers>::KeySet;

    static constexpr int32_t QUEUE_LIMIT = 1000;
    static constexpr int32_t CACHE_SIZE = 1000;
    // At most this many passes per put over the budget.
    static constexpr int32_t MAX_PASSES_PER_PUT = 8;
    // Reads' access updates are held in memory and written in batches (see
    // PrimitiveBackedObjectStore): at most this many, for at most this long.
    static constexpr size_t HELD_ACCESSES = 10000;
    static constexpr int64_t HELD_ACCESS_MILLIS = 10000;
    // Keys whose id and header set the store itself keeps for its reads.
    static constexpr size_t READ_CACHE = 2 * CACHE_SIZE;

    // maxSize: the budget in entries, -1 unbounded. The stores' failures
    // when the directory or a database cannot be opened.
    MetadataStore(const std::filesystem::path& baseDir, const std::string& name, int64_t maxSize,
                  BoundedObjectStoreEvictor::Sleeper evictorSleeper = {});
    ~MetadataStore() override;

    using PrimitiveBackedObjectStore<Headers>::put;
    using PrimitiveBackedObjectStore<Headers>::remove;

    // The object store's put, then eviction passes while the cost is above
    // the budget.
    Value put(const std::string& key, Value value, EntryPtr entry, bool returnPrevious) override;

    // Wakes the evictor when maxSize is not -1 and cost >= 0.9 * maxSize (in
    // single precision).
    void checkEvict();
    // The three stores (index, values, records; the write-behind stores
    // write what they hold), then the evictor.
    void close() override;
    // The entry of a new put: keys [key], a unique id picked for key now, no
    // attributes, access count 1, storage and retrieval cost 1. The picker's
    // failures pass on.
    EntryPtr createEntry(const std::string& key, const Value& value) override;
    int64_t getMaxStorageCost() override;
    int64_t getStorageCost() override;
    bool isReadyForRemoval(const std::string&) override { return true; }

    void setContext(const std::shared_ptr<DurovoVezizContext>& context);
    std::shared_ptr<DurovoVezizContext> getContext() const;
    const std::filesystem::path& getBaseDir() const { return baseDir_; }
    BoundedObjectStoreEvictor& getEvictor() { return *evictor_; }

protected:
    // n must be 0 or 1 (platform::IllegalStateException otherwise, cost
    // unchanged).
    void storeGrew(int64_t n) override;
    void storeShrunk(int64_t n) override;

private:
    struct Chains;
    MetadataStore(Chains chains, const std::filesystem::path& baseDir, int64_t maxSize,
                  BoundedObjectStoreEvictor::Sleeper evictorSleeper);
    static Chains buildChains(const std::filesystem::path& baseDir, const std::string& name);
    void keepWithinBudget();

    const std::filesystem::path baseDir_;
    const int64_t maxSize_;
    int64_t cost_ = 0;
    std::weak_ptr<DurovoVezizContext> context_;
    UniqueDateFileNamePicker namePicker_;
    std::unique_ptr<BoundedObjectStoreEvictor> evictor_;
};

}  // namespace durovoveziz
