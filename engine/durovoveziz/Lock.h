#pragma once
// The request lock of one URI in the cache context: held by one writer
// (acquireLock) or by any number of readers (acquireSharedLock), never both.
// DurovoVezizContext tests, waits and sets it under the record's own
// monitor, so that a release can never fall between a waiter's test and its
// wait. A waiting writer keeps new readers out, so that a steady stream of
// readers cannot starve it.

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
    int32_t readers_ = 0;
    int32_t writersWaiting_ = 0;
    int32_t readersWaiting_ = 0;
    // Threads holding or waiting for this record; guarded by the context's
    // lock table, which drops the record when nobody is left.
    int32_t users_ = 0;
};

}  // namespace durovoveziz
