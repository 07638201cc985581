#pragma once
// A decorator that keeps values read or written in memory, so that a hit
// does no I/O. The newest lruSize values are held firmly in an lru map; every
// other value stays reachable through a weak reference for as long as
// something else (a caller, a decorator above) still holds it.
//
// Its memory assumes every change passes through it: a value changed below by
// another path stays stale here until it is removed or let go.

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "store/PrimitiveStore.h"
#include "util/LruMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace store {

template <typename V>
class CachingPrimitiveStore : public virtual PrimitiveStore<V> {
public:
    using Value = typename PrimitiveStore<V>::Value;
    static constexpr int32_t DEFAULT_LRU_SIZE = 1000;

    explicit CachingPrimitiveStore(std::shared_ptr<PrimitiveStore<V>> store, int32_t lruSize = DEFAULT_LRU_SIZE)
        : store_(std::move(store)), lru_(lruSize) {
        if (!store_) throw platform::NullPointerException("store");
    }

    Value get(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        // A value the lru map holds is in the weak map too: one lookup.
        if (Value* held = lru_.find(key)) return *held;
        Value value = cached(key);
        if (!value) {
            value = store_->get(key);
            if (value) remember(key, value);
        }
        if (value) lru_.put(key, value);
        return value;
    }
    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        if (cached(key)) return true;
        return store_->containsKey(key);
    }
    // An empty value: platform::NullPointerException, nothing changed.
    void put(const std::string& key, Value value) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        if (!value) throw platform::NullPointerException("value");
        remember(key, value);
        lru_.put(key, value);
        store_->put(key, std::move(value));
    }
    void remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        cache_.erase(key);
        lru_.remove(key);
        store_->remove(key);
    }
    // Closes the store below once; a second close does nothing.
    void close() override {
        platform::Synchronized sync(lock_);
        if (closed_) return;
        cache_.clear();
        lru_.clear();
        store_->close();
        closed_ = true;
    }
    void checkPut(const std::string& key, const Value& value) override { store_->checkPut(key, value); }
    std::string toString() const override { return "CachingPrimitiveStore[store=" + store_->toString() + "]"; }

protected:
    // Operations after close: platform::IOException "Sorry, we're closed", as the write-behind store says it.
    void checkOpen() const {
        if (closed_) throw platform::IOException("Sorry, we're closed");
    }

    platform::Monitor lock_;
    const std::shared_ptr<PrimitiveStore<V>> store_;
    util::LruMap<std::string, Value> lru_;

private:
    // The live value of a key, dropping the entry when it was let go.
    Value cached(const std::string& key) {
        auto it = cache_.find(key);
        if (it == cache_.end()) return nullptr;
        Value value = it->second.lock();
        if (!value) cache_.erase(it);
        return value;
    }
    void remember(const std::string& key, const Value& value) {
        cache_[key] = value;
        // Entries whose values went are dropped in sweeps whose cost is
        // spread over the insertions that make them necessary.
        if (cache_.size() > sweepAt_) {
            for (auto it = cache_.begin(); it != cache_.end();) it = it->second.expired() ? cache_.erase(it) : std::next(it);
            sweepAt_ = 2 * cache_.size() + static_cast<size_t>(lru_.getMaxSize() > 0 ? lru_.getMaxSize() : 0) + 16;
        }
    }

    std::unordered_map<std::string, std::weak_ptr<V>> cache_;
    size_t sweepAt_ = 64;
    bool closed_ = false;
};

}  // namespace store
