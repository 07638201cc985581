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
    template <typename V>
    explicit StoreLock(store::ObjectStore<V>* s) {
        if (auto* abstract = dynamic_cast<store::AbstractObjectStore<V>*>(s)) {
            monitor_ = &abstract->getMonitor();
            monitor_->lock();
        }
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
