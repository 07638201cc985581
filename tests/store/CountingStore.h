#pragma once
// A memory store below the decorators under test, counting the calls that
// reach it, with an optional gate that holds its puts until opened and a
// fault it raises on the next write.

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "store/PrimitiveMemoryStore.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace storetest {

template <typename V>
class CountingStore : public store::PrimitiveMemoryStore<V> {
public:
    using Value = typename store::PrimitiveMemoryStore<V>::Value;
    using Base = store::PrimitiveMemoryStore<V>;

    Value get(const std::string& key) override {
        ++gets;
        Value value = Base::get(key);
        // As a store over files does: every read makes a new object.
        if (value && freshCopies) return std::make_shared<V>(*value);
        return value;
    }
    bool containsKey(const std::string& key) override {
        ++contains;
        return Base::containsKey(key);
    }
    void put(const std::string& key, Value value) override {
        enterWrite();
        if (auto fault = takeFault()) std::rethrow_exception(fault);
        ++puts;
        Base::put(key, std::move(value));
        leaveWrite();
    }
    void remove(const std::string& key) override {
        enterWrite();
        if (auto fault = takeFault()) std::rethrow_exception(fault);
        ++removes;
        Base::remove(key);
        leaveWrite();
    }
    // Counted only: the entries stay, so a test can look at them afterwards.
    void close() override { ++closes; }
    void checkPut(const std::string& key, const Value& value) override {
        if (check) check(key, value);
    }
    std::string toString() const override { return "CountingStore"; }

    // Writes wait while the gate is shut; writing tells whether one waits.
    void shutGate() {
        platform::Synchronized sync(gate_);
        open_ = false;
    }
    void openGate() {
        platform::Synchronized sync(gate_);
        open_ = true;
        gate_.notifyAll();
    }
    // Waits until a write is held at the shut gate.
    void awaitWriter() {
        platform::Synchronized sync(gate_);
        while (waiting_ == 0) gate_.wait();
    }
    // Waits until n writes have been applied here; false after timeoutMs.
    bool awaitWrites(int n, int64_t timeoutMs = 30000) {
        platform::Synchronized sync(gate_);
        const auto deadline = platform::Deadline::after(timeoutMs);
        while (written_ < n)
            if (!gate_.waitUntil(deadline) && written_ < n) return false;
        return true;
    }
    void failNextWrite(std::exception_ptr fault) {
        platform::Synchronized sync(gate_);
        fault_ = std::move(fault);
    }

    std::atomic<int> gets{0}, contains{0}, puts{0}, removes{0}, closes{0};
    std::function<void(const std::string&, const Value&)> check;
    bool freshCopies = false;

private:
    void enterWrite() {
        platform::Synchronized sync(gate_);
        ++waiting_;
        gate_.notifyAll();
        while (!open_) gate_.wait();
        --waiting_;
    }
    void leaveWrite() {
        platform::Synchronized sync(gate_);
        ++written_;
        gate_.notifyAll();
    }
    std::exception_ptr takeFault() {
        platform::Synchronized sync(gate_);
        return std::exchange(fault_, nullptr);
    }

    platform::Monitor gate_;
    bool open_ = true;
    int waiting_ = 0;
    int written_ = 0;
    std::exception_ptr fault_;
};

}  // namespace storetest
