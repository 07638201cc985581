#pragma once
// The request lock of one URI in the cache context: one flag, taken and
// freed by DurovoVezizContext::acquireLock and releaseLock, which test, wait
// and set it under the record's own monitor, so that a release can never
// fall between a waiter's test and its wait.

#include "platform/Monitor.h"

#include <cstdint>

namespace durovoveziz {

class DurovoVezizContext;

class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool isLocked() const;
    void setLocked(bool locked);

    platform::Monitor& getMonitor() const { return monitor_; }

private:
    friend class DurovoVezizContext;

    mutable platform::Monitor monitor_;
    bool locked_ = false;
    // Threads holding or waiting for this record; guarded by the context's
    // lock table, which drops the record when nobody is left.
    int32_t users_ = 0;
};

}  // namespace durovoveziz
