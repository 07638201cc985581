/*
 * Copies and prints the statistics record: clone() gives a separate object whose setters leave the
 * source untouched, and toString() lists the six values in the order the fields are declared.
 */
#include "store/AccessStatisticsImpl.h"

namespace store {

std::shared_ptr<AccessStatisticsImpl> AccessStatisticsImpl::clone() const {
    return std::make_shared<AccessStatisticsImpl>(*this);
}

std::string AccessStatisticsImpl::toString() const {
    return "AccessStatisticsImpl[inflationValue=" + std::to_string(inflationValue_) +
           ",accessCount=" + std::to_string(accessCount_) + ",lastAccessTime=" + std::to_string(lastAccessTime_) +
           ",creationTime=" + std::to_string(creationTime_) + ",storageCost=" + std::to_string(storageCost_) +
           ",retrievalCost=" + std::to_string(retrievalCost_) + "]";
}

}  // namespace store
