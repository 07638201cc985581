#pragma once
// A decorator that remembers, in a bounded lru map, keys the store below does
// not have, so that repeated lookups of absent keys cost nothing. A key added
// below by another path stays "absent" here until it drops out of the map.

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "store/PrimitiveStore.h"
#include "util/LruMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace store {

template <typename V>
class NegativeCachingPrimitiveStore : public virtual PrimitiveStore<V> {
public:
    using Value = typename PrimitiveStore<V>::Value;
    static constexpr int32_t DEFAULT_LRU_SIZE = 1000;

    explicit NegativeCachingPrimitiveStore(std::shared_ptr<PrimitiveStore<V>> store,
                                           int32_t lruSize = DEFAULT_LRU_SIZE)
        : store_(std::move(store)), absent_(lruSize) {
        if (!store_) throw platform::NullPointerException("store");
    }

    Value get(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        if (rememberedAbsent(key)) return nullptr;
        Value value = store_->get(key);
        if (!value) absent_.put(key, true);
        return value;
    }
    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        if (rememberedAbsent(key)) return false;
        const bool found = store_->containsKey(key);
        if (!found) absent_.put(key, true);
        return found;
    }
    void put(const std::string& key, Value value) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        absent_.remove(key);
        store_->put(key, std::move(value));
    }
    void remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkOpen();
        store_->remove(key);
        absent_.put(key, true);
    }
    // Closes the store below once; a second close does nothing.
    void close() override {
        platform::Synchronized sync(lock_);
        if (closed_) return;
        absent_.clear();
        closed_ = true;
        store_->close();
    }
    void checkPut(const std::string& key, const Value& value) override { store_->checkPut(key, value); }
    std::string toString() const override {
        return "NegativeCachingPrimitiveStore[store=" + store_->toString() + "]";
    }

protected:
    // Operations after close: platform::IOException "Sorry, we're closed", as the write-behind store says it.
    void checkOpen() const {
        if (closed_) throw platform::IOException("Sorry, we're closed");
    }

    platform::Monitor lock_;
    const std::shared_ptr<PrimitiveStore<V>> store_;

private:
    // A remembered key becomes the most recent again.
    bool rememberedAbsent(const std::string& key) {
        if (!absent_.containsKey(key)) return false;
        absent_.put(key, true);
        return true;
    }

    util::LruMap<std::string, bool> absent_;
    bool closed_ = false;
};

}  // namespace store
