#pragma once
// Receives the results of a tree check: the byte range, in the serialised
// tree, of each node that matched or did not.

#include "util/Range.h"

namespace thex {

class HashCompareCallback {
public:
    virtual ~HashCompareCallback() = default;
    virtual void hashCompareSuccess(const util::Range& range) = 0;
    virtual void hashCompareFailure(const util::Range& range) = 0;
};

}  // namespace thex
