#pragma once
// Positions are byte positions in a serialised tree: node h occupies
// h * digestSize to h * digestSize + digestSize - 1.

#include "thex/HashIndexTranslator.h"

namespace thex {

class ReadOnlyHashIndexTranslator : public HashIndexTranslator {
public:
    // platform::IllegalArgumentException for a digest size <= 0.
    ReadOnlyHashIndexTranslator(const HashTreeParameters& params, int32_t digestSize);

    void setPos(int64_t pos) override;
    int64_t hashIndexToPos(int64_t hashIndex) const override { return hashIndex * digestSize_; }

private:
    int32_t digestSize_;
};

}  // namespace thex
