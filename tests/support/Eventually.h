#pragma once
// Bounded polling for tests that wait on another thread's observable state:
// a condition that never comes true fails the test instead of hanging it.

#include <chrono>
#include <thread>

namespace testsupport {

// Polls until the condition holds; false once the limit has passed.
template <typename P>
bool eventually(P condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
