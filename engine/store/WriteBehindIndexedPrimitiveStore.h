/*
 * Adds counting and key listing to the delayed writer by combining the store below with the
 * inherited queue. Counting corrects the lower store's size by the pending changes and waits for
 * no write, while both listings drain the queue first and then ask the store below.
 */
#pragma once
// The write-behind decorator over an indexed store: its count includes the
// queued changes, and its key listings first wait until the queue is empty.

#include "store/IndexedPrimitiveStore.h"
#include "store/WriteBehindPrimitiveStore.h"

#include <memory>

namespace store {

template <typename V>
class WriteBehindIndexedPrimitiveStore : public WriteBehindPrimitiveStore<V>, public IndexedPrimitiveStore<V> {
public:
    using KeySet = typename IndexedPrimitiveStore<V>::KeySet;
    using Clock = typename WriteBehindPrimitiveStore<V>::Clock;

    // The base takes a copy of the pointer before the member moves it, so both refer to the same
    // store.
    explicit WriteBehindIndexedPrimitiveStore(std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore,
                                              int32_t maxPending = WriteBehindPrimitiveStore<V>::DEFAULT_MAX_PENDING,
                                              Clock clock = WriteBehindPrimitiveStore<V>::systemClock())
        : WriteBehindPrimitiveStore<V>(indexedStore, maxPending, std::move(clock)),
          indexedStore_(std::move(indexedStore)) {}

    int32_t size() override {
        platform::Synchronized sync(this->lock_);
        int64_t count = indexedStore_->size();
        for (const auto& [key, value] : this->pending_) {
            // With 5 keys below, a queued put of a new key gives 6, a queued removal of an
            // existing key gives 4, and an overwrite changes nothing. A key the writer has stored
            // but not yet taken off the queue is found below and not counted twice.
            const bool below = indexedStore_->containsKey(key);
            if (value && !below) ++count;
            if (!value && below) --count;
        }
        return static_cast<int32_t>(count);
    }
    KeySet keySetClone() override {
        platform::Synchronized sync(this->lock_);
        // The lock stays held from the moment the queue is found empty until the keys are copied,
        // so no new change can be queued in between.
        this->flush();
        return indexedStore_->keySetClone();
    }
    KeySet randomKeySetClone(int32_t n) override {
        platform::Synchronized sync(this->lock_);
        this->flush();
        return indexedStore_->randomKeySetClone(n);
    }

private:
    const std::shared_ptr<IndexedPrimitiveStore<V>> indexedStore_;
};

}  // namespace store
