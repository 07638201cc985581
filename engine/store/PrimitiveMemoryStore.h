#pragma once
// The bottom store kept in memory: a hash map from key to value. An empty
// value is stored like any other, and get cannot tell it from an absent key.
// close empties the store, which stays usable afterwards.

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "store/IndexedPrimitiveStore.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace store {

template <typename V>
class PrimitiveMemoryStore : public IndexedPrimitiveStore<V> {
public:
    using Value = typename PrimitiveStore<V>::Value;
    using KeySet = typename IndexedPrimitiveStore<V>::KeySet;
    // A uniform index in 0 .. bound - 1 (bound >= 1).
    using RandomIndex = std::function<size_t(size_t bound)>;

    // The shuffle draws from a generator seeded by the system.
    PrimitiveMemoryStore() : PrimitiveMemoryStore(defaultRandom()) {}
    explicit PrimitiveMemoryStore(RandomIndex random) : random_(std::move(random)) {}

    void close() override {
        platform::Synchronized sync(lock_);
        entries_.clear();
        count_ = 0;
    }
    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(lock_);
        return entries_.count(key) != 0;
    }
    Value get(const std::string& key) override {
        platform::Synchronized sync(lock_);
        auto it = entries_.find(key);
        return it == entries_.end() ? Value() : it->second;
    }
    void put(const std::string& key, Value value) override {
        platform::Synchronized sync(lock_);
        entries_[key] = std::move(value);
        count_ = static_cast<int32_t>(entries_.size());
    }
    void remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        entries_.erase(key);
        count_ = static_cast<int32_t>(entries_.size());
    }
    KeySet keySetClone() override {
        platform::Synchronized sync(lock_);
        KeySet keys;
        for (const auto& [key, value] : entries_) keys.insert(key);
        return keys;
    }
    // A uniformly random subset of min(n, size) keys: all keys are shuffled
    // (Fisher-Yates from the back) and the first ones taken.
    KeySet randomKeySetClone(int32_t n) override {
        if (n < 0) throw platform::IllegalArgumentException("n must be >= 0: " + std::to_string(n));
        platform::Synchronized sync(lock_);
        std::vector<const std::string*> keys;
        keys.reserve(entries_.size());
        for (const auto& entry : entries_) keys.push_back(&entry.first);
        for (size_t i = keys.size(); i >= 2; --i) std::swap(keys[i - 1], keys[random_(i) % i]);
        KeySet result;
        const size_t take = std::min(keys.size(), static_cast<size_t>(n));
        for (size_t i = 0; i < take; ++i) result.insert(*keys[i]);
        return result;
    }
    // Read without the lock.
    int32_t size() override { return count_.load(); }
    std::string toString() const override { return "PrimitiveMemoryStore"; }

private:
    static RandomIndex defaultRandom() {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        return [engine](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(*engine); };
    }

    platform::Monitor lock_;
    std::unordered_map<std::string, Value> entries_;
    std::atomic<int32_t> count_{0};
    RandomIndex random_;
};

}  // namespace store
