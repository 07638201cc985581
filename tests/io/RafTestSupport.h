#pragma once
// Helpers for the Raf tests: threads whose outcome is collected and joined
// with a bound, and a bounded wait for a condition, so that a fault shows as
// a failure instead of a hung test; and a file whose reads a test can hold
// inside the storage read.

#include "io/FileRaf.h"
#include "platform/Thread.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace rafsupport {

// Generous: only a fault makes a test wait this long.
constexpr int64_t JOIN_MS = 10000;

// Runs a body on a platform::Thread and keeps what it returned or threw.
class Worker {
public:
    explicit Worker(std::function<int32_t()> body, const std::string& name = "raf-test-worker")
        : thread_(platform::Thread::create(
              [this, body = std::move(body)] {
                  try {
                      int32_t r = body();
                      std::lock_guard l(mutex_);
                      result_ = r;
                  } catch (...) {
                      std::lock_guard l(mutex_);
                      error_ = std::current_exception();
                  }
              },
              name)) {
        thread_->start();
    }
    ~Worker() {
        // Never leave a thread running on a destroyed object.
        if (!thread_->join(JOIN_MS)) std::terminate();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Joins with the bound; false (and a test failure) when it did not end.
    bool join() {
        const bool ended = thread_->join(JOIN_MS);
        EXPECT_TRUE(ended) << "worker did not end";
        return ended;
    }
    bool isAlive() const { return thread_->isAlive(); }
    void interrupt() { thread_->interrupt(); }
    int32_t result() {
        std::lock_guard l(mutex_);
        if (error_) std::rethrow_exception(error_);
        return result_;
    }
    std::exception_ptr error() {
        std::lock_guard l(mutex_);
        return error_;
    }
    // The message of the failure the body ended with, or "" when it returned.
    std::string errorMessage() {
        std::lock_guard l(mutex_);
        if (!error_) return {};
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

private:
    std::mutex mutex_;
    int32_t result_ = 0;
    std::exception_ptr error_;
    std::shared_ptr<platform::Thread> thread_;
};

using testsupport::eventually;

// A file whose reads can be held inside the storage read: after holdNext,
// the next read that reaches the storage stops there until release (or the
// join bound), so that a test sees what other threads can do meanwhile.
class HeldReadFileRaf : public io::FileRaf {
public:
    using io::FileRaf::FileRaf;

    void holdNext() {
        std::lock_guard l(mutex_);
        holdNext_ = true;
    }
    // Reads stopped inside the storage read right now.
    int held() {
        std::lock_guard l(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard l(mutex_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    ssize_t readStorage(int fd, int64_t pos, uint8_t* b, size_t len) override {
        {
            std::unique_lock l(mutex_);
            if (std::exchange(holdNext_, false)) {
                ++held_;
                changed_.wait_for(l, std::chrono::milliseconds(JOIN_MS), [this] { return released_; });
                --held_;
            }
        }
        return io::FileRaf::readStorage(fd, pos, b, len);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool released_ = false;
    int held_ = 0;
};

}  // namespace rafsupport
