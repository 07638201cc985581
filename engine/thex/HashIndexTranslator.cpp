#include "thex/HashIndexTranslator.h"

#include <algorithm>

namespace thex {

int32_t HashIndexTranslator::hashIndexToLevel(int64_t hashIndex) const {
    if (levelOffsets_.empty()) return 0;
    // The last level whose first index is <= hashIndex.
    auto it = std::upper_bound(levelOffsets_.begin(), levelOffsets_.end(), hashIndex);
    if (it == levelOffsets_.begin()) return 0;
    return static_cast<int32_t>(it - levelOffsets_.begin()) - 1;
}

}  // namespace thex
