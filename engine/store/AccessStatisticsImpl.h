#pragma once
// The one statistics record. A new one has lastAccessTime and creationTime
// -1 and everything else 0; the setters are for fresh copies only.

#include "store/AccessStatistics.h"

#include <cstdint>
#include <memory>
#include <string>

namespace store {

class AccessStatisticsImpl : public AccessStatistics {
public:
    AccessStatisticsImpl() = default;

    std::shared_ptr<AccessStatisticsImpl> clone() const override;
    int64_t getAccessCount() const override { return accessCount_; }
    int64_t getCreationTime() const override { return creationTime_; }
    int64_t getInflationValue() const override { return inflationValue_; }
    int64_t getLastAccessTime() const override { return lastAccessTime_; }
    int64_t getRetrievalCost() const override { return retrievalCost_; }
    int64_t getStorageCost() const override { return storageCost_; }

    void setAccessCount(int64_t v) { accessCount_ = v; }
    void setCreationTime(int64_t v) { creationTime_ = v; }
    void setInflationValue(int64_t v) { inflationValue_ = v; }
    void setLastAccessTime(int64_t v) { lastAccessTime_ = v; }
    void setRetrievalCost(int64_t v) { retrievalCost_ = v; }
    void setStorageCost(int64_t v) { storageCost_ = v; }

    // "AccessStatisticsImpl[inflationValue=..,accessCount=..,lastAccessTime=..,
    // creationTime=..,storageCost=..,retrievalCost=..]"
    std::string toString() const override;

    // Field for field.
    bool operator==(const AccessStatisticsImpl& other) const {
        return inflationValue_ == other.inflationValue_ && accessCount_ == other.accessCount_ &&
               lastAccessTime_ == other.lastAccessTime_ && creationTime_ == other.creationTime_ &&
               storageCost_ == other.storageCost_ && retrievalCost_ == other.retrievalCost_;
    }

private:
    // The order of the stored form: inflation value, access count, last
    // access time, creation time, storage cost, retrieval cost.
    int64_t inflationValue_ = 0;
    int64_t accessCount_ = 0;
    int64_t lastAccessTime_ = -1;
    int64_t creationTime_ = -1;
    int64_t storageCost_ = 0;
    int64_t retrievalCost_ = 0;
};

}  // namespace store
