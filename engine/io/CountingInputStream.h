#pragma once
// Counts the bytes read through it, and the bytes skipped when asked to.

#include "io/BetterFilterInputStream.h"

#include <cstdint>
#include <memory>

namespace io {

class CountingInputStream : public BetterFilterInputStream {
public:
    CountingInputStream(std::shared_ptr<platform::InputStream> in, bool countSkips);

    using BetterFilterInputStream::read;
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;

    // Bytes read so far (and skipped, when counting skips).
    int64_t getCount() const { return count_; }
    bool isCountSkips() const { return countSkips_; }

private:
    int64_t count_ = 0;
    bool countSkips_;
};

}  // namespace io
