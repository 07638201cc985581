#pragma once
// The caching decorator over an indexed store. Counting and sampling go to
// the store below; the key listing is answered from the lru map when that
// holds as many keys as the store below (then it holds them all).

#include "store/CachingPrimitiveStore.h"
#include "store/IndexedPrimitiveStore.h"

#include <memory>

namespace store {

template <typename V>
class CachingIndexedPrimitiveStore : public CachingPrimitiveStore<V>, public IndexedPrimitiveStore<V> {
public:
    using KeySet = typename IndexedPrimitiveStore<V>::KeySet;

    explicit CachingIndexedPrimitiveStore(std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore,
                                          int32_t lruSize = CachingPrimitiveStore<V>::DEFAULT_LRU_SIZE)
        : CachingPrimitiveStore<V>(indexedStore, lruSize), indexedStore_(std::move(indexedStore)) {}

    int32_t size() override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        return indexedStore_->size();
    }
    KeySet randomKeySetClone(int32_t n) override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        return indexedStore_->randomKeySetClone(n);
    }
    KeySet keySetClone() override {
        platform::Synchronized sync(this->lock_);
        this->checkOpen();
        if (static_cast<int64_t>(this->lru_.size()) == indexedStore_->size()) {
            KeySet keys;
            for (const auto& entry : this->lru_) keys.insert(entry.first);
            return keys;
        }
        return indexedStore_->keySetClone();
    }

private:
    const std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore_;
};

}  // namespace store
