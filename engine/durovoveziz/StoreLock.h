#pragma once

#include "platform/Monitor.h"
#include "store/AbstractObjectStore.h"
#include "store/ObjectStore.h"

namespace durovoveziz {

// Holds the store's own monitor, when it has one, for a run of operations
// that must see the store unchanged; a store without one locks each of its
// operations itself.
class StoreLock {
public:
    // A virtual call, not a cast down the store's hierarchy: every cache
    // read passes here, and the stores inherit their interface virtually.
    template <typename V>
    explicit StoreLock(store::ObjectStore<V>* s) : monitor_(s ? s->getStoreMonitor() : nullptr) {
        if (monitor_) monitor_->lock();
    }
    ~StoreLock() {
        if (monitor_) monitor_->unlock();
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    platform::Monitor* monitor_ = nullptr;
};

}  // namespace durovoveziz
