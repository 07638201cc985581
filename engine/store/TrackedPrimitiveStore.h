#pragma once
// A store whose objects may still be in use by readers: whether the object
// under a key may be removed now.

#include <string>

namespace store {

class TrackedPrimitiveStore {
public:
    virtual ~TrackedPrimitiveStore() = default;
    virtual bool isReadyForRemoval(const std::string& key) = 0;
};

}  // namespace store
