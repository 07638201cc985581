/*
 * Stores header sets on disk through three chains of stores, for the index, the header files and
 * the entry records, and keeps their number within a limit. The base class works on the chains;
 * this code counts entries in cost_, which storeGrew and storeShrunk move by at most one a call.
 * At nine tenths of the limit checkEvict wakes the evictor, and a put that ends above the limit
 * evicts entries itself. The monitor lock_ guards the count and is shared with the evictor;
 * methods holding it call others that take it again, so it must be reentrant.
 */
#include "durovoveziz/MetadataStore.h"

#include "durovoveziz/PrimitiveSdbmStore.h"
#include "durovoveziz/PrimitiveSdbmStringStore.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "store/AbstractObjectStore.h"
#include "store/CachingIndexedPrimitiveStore.h"
#include "store/CachingPrimitiveStore.h"
#include "store/NegativeCachingIndexedPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"
#include "store/PrimitiveFileStore.h"
#include "store/WriteBehindIndexedPrimitiveStore.h"
#include "store/WriteBehindPrimitiveStore.h"
#include "util/Util.h"

#include <ctime>
#include <utility>

namespace durovoveziz {

namespace {

using Headers = MetadataStore::Headers;

// The header files as a store of header sets: a file read back as anything
// else is a failure of the read.
class HeaderFileStore : public store::PrimitiveStore<Headers> {
public:
    explicit HeaderFileStore(std::shared_ptr<store::PrimitiveFileStore> files) : files_(std::move(files)) {}

    void close() override { files_->close(); }
    bool containsKey(const std::string& key) override { return files_->containsKey(key); }
    Value get(const std::string& key) override {
        auto record = files_->get(key);
        if (!record) return nullptr;
        auto headers = std::dynamic_pointer_cast<net::EndToEndHeaders>(record);
        if (!headers) throw platform::IOException("Not a header set: " + key);
        return headers;
    }
    void put(const std::string& key, Value value) override {
        // Null is refused because get returns null for a missing key.
        if (!value) throw platform::NullPointerException("value");
        // The file store only writes the value.
        files_->put(key, std::const_pointer_cast<net::EndToEndHeaders>(value));
    }
    void remove(const std::string& key) override { files_->remove(key); }
    std::string toString() const override { return files_->toString(); }

private:
    const std::shared_ptr<store::PrimitiveFileStore> files_;
};

// Wraps from the inside out: a call meets the cache first, then the negative cache, then the
// write-behind queue and last the disk store. Both caches lie above the queue, so what they can
// answer reaches neither the queue nor the disk.
template <typename V>
std::shared_ptr<store::PrimitiveStore<V>> decorated(std::shared_ptr<store::PrimitiveStore<V>> bottom) {
    auto writeBehind = std::make_shared<store::WriteBehindPrimitiveStore<V>>(std::move(bottom), MetadataStore::QUEUE_LIMIT);
    auto negative = std::make_shared<store::NegativeCachingPrimitiveStore<V>>(writeBehind, MetadataStore::CACHE_SIZE);
    return std::make_shared<store::CachingPrimitiveStore<V>>(negative, MetadataStore::CACHE_SIZE);
}

// The same layers in the same order for the index, whose wider interface needs decorators of its
// own.
std::shared_ptr<store::IndexedPrimitiveStore<const std::string>> decoratedIndex(
    std::shared_ptr<store::IndexedPrimitiveStore<const std::string>> bottom) {
    using S = const std::string;
    auto writeBehind = std::make_shared<store::WriteBehindIndexedPrimitiveStore<S>>(std::move(bottom),
                                                                                   MetadataStore::QUEUE_LIMIT);
    auto negative =
        std::make_shared<store::NegativeCachingIndexedPrimitiveStore<S>>(writeBehind, MetadataStore::CACHE_SIZE);
    return std::make_shared<store::CachingIndexedPrimitiveStore<S>>(negative, MetadataStore::CACHE_SIZE);
}

// Reads stamp their access by the coarse wall clock: a few milliseconds of
// resolution are nothing to the evictor, and the precise clock costs a read
// as much as the rest of a cached lookup.
int64_t coarseMillis() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345. The cast comes before the
    // multiplication, so the product is computed in 64 bits.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Carries the chains from buildChains to the second constructor, since the base class needs them
// before any member of this class exists.
struct MetadataStore::Chains {
    std::shared_ptr<UniqueIdStore> index;
    std::shared_ptr<ValueStore> values;
    std::shared_ptr<EntryStore> records;
};

MetadataStore::Chains MetadataStore::buildChains(const std::filesystem::path& baseDir, const std::string& name) {
    Chains c;
    // With the name "x" the index is "x-index" and the records are "x-meta"; the header files lie
    // in the same directory and do not use the name.
    c.index = decoratedIndex(std::make_shared<PrimitiveSdbmStringStore>(baseDir, name + "-index"));
    c.values = decorated<Headers>(std::make_shared<HeaderFileStore>(
        std::make_shared<store::PrimitiveFileStore>(baseDir, net::EndToEndHeaders::CLASS_NAME)));
    c.records = decorated<const store::ObjectStoreEntry>(std::make_shared<PrimitiveSdbmStore>(baseDir, name + "-meta"));
    return c;
}

MetadataStore::MetadataStore(const std::filesystem::path& baseDir, const std::string& name, int64_t maxSize,
                             BoundedObjectStoreEvictor::Sleeper evictorSleeper)
    : MetadataStore(buildChains(baseDir, name), baseDir, maxSize, std::move(evictorSleeper)) {}

MetadataStore::MetadataStore(Chains chains, const std::filesystem::path& baseDir, int64_t maxSize,
                             BoundedObjectStoreEvictor::Sleeper evictorSleeper)
    : PrimitiveBackedObjectStore(std::move(chains.index), std::move(chains.values), std::move(chains.records),
                                 &coarseMillis),
      baseDir_(baseDir),
      maxSize_(maxSize),
      namePicker_(baseDir, ".head") {
    // Held to the end of the constructor, because the evictor is given this same monitor and must
    // not work on a store whose count and evictor_ are not yet set.
    platform::Synchronized sync(lock_);
    setAccessBatch(HELD_ACCESSES, HELD_ACCESS_MILLIS);
    setReadCache(READ_CACHE);
    // Entries left from an earlier run count from the start, so the check below can wake the
    // evictor at once for a store opened nearly full.
    cost_ = size();
    evictor_ = std::make_unique<BoundedObjectStoreEvictor>(
        BoundedObjectStoreEvictor::targetOf<Headers>(*this, lock_), std::move(evictorSleeper));
    checkEvict();
}

MetadataStore::~MetadataStore() {
    // The evictor's thread uses this store until it has ended.
    evictor_.reset();
}

void MetadataStore::checkEvict() {
    platform::Synchronized sync(lock_);
    // A limit of -1 means none. With a limit of 1000 the evictor is woken from 900 entries on,
    // before a put has to evict for itself. evictor_ is null until the constructor has made it.
    if (maxSize_ != -1 && static_cast<float>(maxSize_) * 0.9f <= static_cast<float>(cost_) && evictor_)
        evictor_->wake();
}

void MetadataStore::close() {
    {
        platform::Synchronized sync(lock_);
        PrimitiveBackedObjectStore::close();
    }
    // The monitor has been let go by now: the evictor works under it too, and waiting for its
    // thread while holding it could block for good.
    evictor_->close();
}

MetadataStore::Value MetadataStore::put(const std::string& key, Value value, EntryPtr entry, bool returnPrevious) {
    // One hold covers the put and the evictions after it, so getStorageCost never reports the
    // count in between.
    platform::Synchronized sync(lock_);
    Value previous = PrimitiveBackedObjectStore::put(key, std::move(value), std::move(entry), returnPrevious);
    keepWithinBudget();
    return previous;
}

void MetadataStore::keepWithinBudget() {
    // With a limit of 1000 and 1001 entries, the loop ends as soon as an eviction has brought
    // cost_ to 1000. The cap on passes bounds what a single put can cost; a larger excess is left
    // to later puts and the evictor. A false from evictOne ends the loop early.
    for (int32_t pass = 0; pass < MAX_PASSES_PER_PUT && maxSize_ != -1 && cost_ > maxSize_; ++pass)
        if (!evictor_->evictOne()) break;
}

MetadataStore::EntryPtr MetadataStore::createEntry(const std::string& key, const Value&) {
    // One reading of the clock serves both the file name and the entry, so the two agree on the
    // time.
    const int64_t now = store::AbstractObjectStoreEntry::currentTimeMillis();
    return store::AbstractObjectStoreEntry::createDefault(key, namePicker_.pickUniqueFileName(key, now), now);
}

int64_t MetadataStore::getMaxStorageCost() {
    platform::Synchronized sync(lock_);
    return maxSize_;
}

int64_t MetadataStore::getStorageCost() {
    platform::Synchronized sync(lock_);
    return cost_;
}

void MetadataStore::setContext(const std::shared_ptr<DurovoVezizContext>& context) {
    platform::Synchronized sync(lock_);
    context_ = context;
}

std::shared_ptr<DurovoVezizContext> MetadataStore::getContext() const {
    platform::Synchronized sync(lock_);
    // Null when no context was set or it has gone; the store does not keep it alive.
    return context_.lock();
}

void MetadataStore::storeGrew(int64_t n) {
    platform::Synchronized sync(lock_);
    // The cost is a number of entries, not of bytes, so a single change is 0 or 1.
    util::Util::doAssert(n == 0 || n == 1, "storeGrew(" + std::to_string(n) + ")");
    cost_ += n;
    checkEvict();
}

void MetadataStore::storeShrunk(int64_t n) {
    platform::Synchronized sync(lock_);
    util::Util::doAssert(n == 0 || n == 1, "storeShrunk(" + std::to_string(n) + ")");
    cost_ -= n;
    // Checked after a removal as well, since the store may still be nearly full: with a limit of
    // 1000, going from 951 to 950 wakes the evictor again.
    checkEvict();
}

}  // namespace durovoveziz
