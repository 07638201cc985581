#pragma once
// The process-wide event dispatch threads of the cache's downloads: four
// client dispatches, on which the cache's listeners hear download,
// verification and access events, and four internal dispatches, on which the
// engine does its own work. Each call hands out the next dispatch of its kind
// in rotation, so the thread count stays at eight however many downloads run.
//
// The pool is made on first use and never destroyed: clients and range
// downloaders made on its dispatches do not own them, and its threads run
// until the process ends (a leaked singleton, so that no exit path destroys a
// dispatch under a running thread). Client dispatches run at priority 4, one
// below normal; internal ones keep the creator's.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kelvra {
class KelvraDispatch;
}

namespace durovoveziz {

class DispatchPool {
public:
    static constexpr std::size_t POOL_SIZE = 4;
    static constexpr int CLIENT_PRIORITY = 4;

    static std::shared_ptr<kelvra::KelvraDispatch> getClientDispatch();
    static std::shared_ptr<kelvra::KelvraDispatch> getInternalDispatch();

    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;

private:
    DispatchPool();
    static DispatchPool& instance();

    std::mutex lock_;  // guards both indexes
    std::array<std::shared_ptr<kelvra::KelvraDispatch>, POOL_SIZE> clientDispatches_;
    std::array<std::shared_ptr<kelvra::KelvraDispatch>, POOL_SIZE> internalDispatches_;
    std::size_t clientIndex_ = 0;
    std::size_t internalIndex_ = 0;
};

}  // namespace durovoveziz
