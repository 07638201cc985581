/*
 * Makes all the dispatches of both kinds when either getter is first called, then hands them out
 * in turn under one mutex, with a separate index for each kind.
 */
#include "durovoveziz/DispatchPool.h"

#include "kelvra/KelvraDispatch.h"

namespace durovoveziz {

DispatchPool::DispatchPool() {
    for (auto& d : clientDispatches_) {
        d = std::make_shared<kelvra::KelvraDispatch>();
        d->setPriority(CLIENT_PRIORITY);
    }
    for (auto& d : internalDispatches_) d = std::make_shared<kelvra::KelvraDispatch>();
}

DispatchPool& DispatchPool::instance() {
    // Never destroyed: its threads outlive every static destructor.
    static DispatchPool* const pool = new DispatchPool();
    return *pool;
}

std::shared_ptr<kelvra::KelvraDispatch> DispatchPool::getClientDispatch() {
    auto& p = instance();
    std::lock_guard<std::mutex> g(p.lock_);
    auto d = p.clientDispatches_[p.clientIndex_];
    // With four dispatches the index runs 0, 1, 2, 3 and back to 0, so a fifth caller shares the
    // dispatch of the first.
    p.clientIndex_ = (p.clientIndex_ + 1) % POOL_SIZE;
    return d;
}

std::shared_ptr<kelvra::KelvraDispatch> DispatchPool::getInternalDispatch() {
    auto& p = instance();
    std::lock_guard<std::mutex> g(p.lock_);
    auto d = p.internalDispatches_[p.internalIndex_];
    p.internalIndex_ = (p.internalIndex_ + 1) % POOL_SIZE;
    return d;
}

}  // namespace durovoveziz
