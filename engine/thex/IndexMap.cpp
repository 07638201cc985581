/*
 * Lists the slot numbers in a member vector that the next call overwrites.
 */
#include "thex/IndexMap.h"

namespace thex {

const std::vector<int32_t>& IndexMap::getValues() {
    cached_.clear();
    for (const auto& [key, value] : map_) cached_.push_back(value);
    return cached_;
}

}  // namespace thex
