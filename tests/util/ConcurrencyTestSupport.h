#pragma once
// Small helpers for tests of threads: a gate that holds threads until opened,
// and a bounded wait for a condition another thread makes true.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace concurrencytest {

class Gate {
public:
    void open() {
        std::lock_guard l(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(mutex_);
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls until the condition holds or the (generous) limit runs out; the limit
// only keeps a broken build from hanging, it is no speed goal.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace concurrencytest
