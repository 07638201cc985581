#pragma once
// A bandwidth limit from which readers take tokens (one token = one byte)
// before they deliver bytes. There is no unlimited rate: where no limit
// applies, callers use no throttle at all.

#include <cstdint>

namespace throttle {

class Throttle {
public:
    virtual ~Throttle() = default;
    // Tokens per millisecond; must be greater than 0.
    virtual void setMaxRate(double rate) = 0;
    // Gives tokens back.
    virtual void putTokens(int64_t count) = 0;
    // Takes up to wanted tokens; blocks until at least one can be given
    // (returns 0 at once for 0).
    virtual int64_t getTokens(int64_t wanted) = 0;
    virtual double getMaxRate() = 0;
};

}  // namespace throttle
