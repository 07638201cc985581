#pragma once
// A store that can also list, count and sample its keys.

#include "store/PrimitiveStore.h"

#include <cstdint>
#include <set>
#include <string>

namespace store {

template <typename V>
class IndexedPrimitiveStore : public virtual PrimitiveStore<V> {
public:
    using KeySet = std::set<std::string>;

    // A new set of all keys, owned by the caller.
    virtual KeySet keySetClone() = 0;
    // A new set of at most n distinct keys chosen at random (fewer when the
    // store holds fewer). A negative n: platform::IllegalArgumentException.
    virtual KeySet randomKeySetClone(int32_t n) = 0;
    virtual int32_t size() = 0;
};

}  // namespace store
