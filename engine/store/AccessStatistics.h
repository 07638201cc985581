#pragma once
// How often and how recently an object store's entry was read, and what it
// costs to keep and to fetch again: what the cost-aware evictor weighs.
// Statistics objects are never changed once an entry holds them; a change is
// made on a clone, which the entry's copy then carries.

#include <cstdint>
#include <memory>
#include <string>

namespace store {

class AccessStatisticsImpl;

class AccessStatistics {
public:
    virtual ~AccessStatistics() = default;

    // A field-for-field copy, free to be changed before it is stored.
    virtual std::shared_ptr<AccessStatisticsImpl> clone() const = 0;
    virtual int64_t getAccessCount() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual int64_t getCreationTime() const = 0;
    virtual int64_t getInflationValue() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual int64_t getLastAccessTime() const = 0;
    virtual int64_t getRetrievalCost() const = 0;
    // In the store's own unit (bytes of content, or 1 per entry).
    virtual int64_t getStorageCost() const = 0;
    virtual std::string toString() const = 0;
};

}  // namespace store
