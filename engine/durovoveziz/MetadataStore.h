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
// Every operation holds the store's monitor; createEntry takes none (the
// picker locks itself). close waits for the evictor only after releasing
// the monitor, so an eviction pass waiting for it can finish.

#include "durovoveziz/BoundedObjectStoreEvictor.h"
#include "durovoveziz/UniqueDateFileNamePicker.h"
#include "store/BoundedObjectStore.h"
#include "store/PrimitiveBackedObjectStore.h"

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

    // maxSize: the budget in entries, -1 unbounded. The stores' failures
    // when the directory or a database cannot be opened.
    MetadataStore(const std::filesystem::path& baseDir, const std::string& name, int64_t maxSize,
                  BoundedObjectStoreEvictor::Sleeper evictorSleeper = {});
    ~MetadataStore() override;

    using PrimitiveBackedObjectStore<Headers>::put;
    using PrimitiveBackedObjectStore<Headers>::remove;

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

    const std::filesystem::path baseDir_;
    const int64_t maxSize_;
    int64_t cost_ = 0;
    std::weak_ptr<DurovoVezizContext> context_;
    UniqueDateFileNamePicker namePicker_;
    std::unique_ptr<BoundedObjectStoreEvictor> evictor_;
};

}  // namespace durovoveziz
