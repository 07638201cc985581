#pragma once
// An object store with a budget, which its evictor keeps it within.

#include "store/ObjectStore.h"

#include <cstdint>
#include <string>

namespace store {

template <typename V>
class BoundedObjectStore : public virtual ObjectStore<V> {
public:
    // The cost held now, in the store's unit.
    virtual int64_t getStorageCost() = 0;
    // The budget; -1: unbounded (no evictor runs).
    virtual int64_t getMaxStorageCost() = 0;
    // Whether the key's value may be removed now (no reader still holds it).
    virtual bool isReadyForRemoval(const std::string& key) = 0;
};

}  // namespace store
