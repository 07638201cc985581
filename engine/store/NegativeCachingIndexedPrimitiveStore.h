#pragma once
// The negative-caching decorator over an indexed store; listing, counting and
// sampling go to the store below unchanged.

#include "store/IndexedPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"

#include <memory>

namespace store {

// The lookups and changes inherited from the caching base also serve the indexed interface,
// because both share one virtual PrimitiveStore base.
template <typename V>
class NegativeCachingIndexedPrimitiveStore : public NegativeCachingPrimitiveStore<V>,
                                             public IndexedPrimitiveStore<V> {
public:
    using KeySet = typename IndexedPrimitiveStore<V>::KeySet;

    // The base takes a copy of the pointer before the move and rejects null, so indexedStore_ is
    // never empty.
    explicit NegativeCachingIndexedPrimitiveStore(std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore,
                                                  int32_t lruSize = NegativeCachingPrimitiveStore<V>::DEFAULT_LRU_SIZE)
        : NegativeCachingPrimitiveStore<V>(indexedStore, lruSize), indexedStore_(std::move(indexedStore)) {}

    // Like the two methods below, takes the base's lock and throws platform::IOException once
    // closed, so the store below is not asked after its close.
    int32_t size() override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        return indexedStore_->size();
    }
    KeySet keySetClone() override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        return indexedStore_->keySetClone();
    }
    KeySet randomKeySetClone(int32_t n) override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        return indexedStore_->randomKeySetClone(n);
    }

private:
    // The same object as the base's store_, kept under the type that can list and count; the
    // base's close() closes it.
    const std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore_;
};

}  // namespace store
