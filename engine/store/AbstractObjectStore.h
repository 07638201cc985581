#pragma once
// The base of every object store, and the one entry record class,
// AbstractObjectStoreEntry, also known as AbstractObjectStore<V>::Entry.

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "store/AccessStatistics.h"
#include "store/ObjectStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace store {

class AbstractObjectStoreEntry : public ObjectStoreEntry {
public:
    AbstractObjectStoreEntry() = default;
    AbstractObjectStoreEntry(std::string uniqueId, KeyList keys, std::shared_ptr<const AccessStatistics> stats,
                             AttributeMap attributes);

    // A new entry with the key list [key], no attributes and statistics made
    // now: access count 1, storage and retrieval cost 1, inflation 0,
    // creation time = last access time = nowMillis.
    static std::shared_ptr<AbstractObjectStoreEntry> createDefault(const std::string& key, const std::string& uniqueId,
                                                                   int64_t nowMillis);
    // Milliseconds since 1970-01-01 UTC by the wall clock.
    static int64_t currentTimeMillis();

    std::shared_ptr<AbstractObjectStoreEntry> clone() const override;
    std::shared_ptr<const AccessStatistics> getAccessStatistics() const override { return as_; }
    // The same without a copy of the reference (for a store that checks
    // whether it holds the statistics alone).
    const std::shared_ptr<const AccessStatistics>& accessStatistics() const { return as_; }
    AttributeMap getAttributes() const override { return attributes_; }
    int32_t getKeyCount() const override { return keys_ ? static_cast<int32_t>(keys_->size()) : 0; }
    const std::string& getUniqueId() const override { return uniqueId_; }
    KeyList keys() const override { return keys_; }

    // For fresh copies only: each replaces one field.
    void setKeys(KeyList keys) { keys_ = std::move(keys); }
    void setAccessStatistics(std::shared_ptr<const AccessStatistics> stats) { as_ = std::move(stats); }
    void setAttributes(AttributeMap attributes) { attributes_ = std::move(attributes); }
    void setUniqueId(std::string uniqueId) { uniqueId_ = std::move(uniqueId); }

    // "AbstractObjectStore.Entry[uniqueId=<id>,keys=[a, b],stats=<stats>attrib={k=v, ...}]",
    // "null" for an absent part.
    std::string toString() const override;

    // Equal in every field by content (key lists, statistics values,
    // attributes), absent parts equal only to absent ones.
    static bool sameContent(const ObjectStoreEntry& a, const ObjectStoreEntry& b);

private:
    KeyList keys_;
    std::shared_ptr<const AccessStatistics> as_;
    std::string uniqueId_;
    AttributeMap attributes_;
};

template <typename V>
class AbstractObjectStore : public virtual ObjectStore<V> {
public:
    using Value = typename ObjectStore<V>::Value;
    using EntryPtr = typename ObjectStore<V>::EntryPtr;
    using Entry = AbstractObjectStoreEntry;

    // The default entry of AbstractObjectStoreEntry::createDefault, made now.
    static std::shared_ptr<Entry> createDefaultEntry(const std::string& key, const std::string& uniqueId) {
        return Entry::createDefault(key, uniqueId, Entry::currentTimeMillis());
    }

    using ObjectStore<V>::put;
    using ObjectStore<V>::remove;

    Value remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        return remove(key, true);
    }
    // Nothing in the engine needs these two; they give the plain answers.
    std::shared_ptr<const AccessStatistics> getAccessStatistics(const std::string& key) override {
        platform::Synchronized sync(lock_);
        EntryPtr entry = this->getEntry(key);
        return entry ? entry->getAccessStatistics() : nullptr;
    }
    Value put(const std::string& key, Value value, EntryPtr entry) override {
        return put(key, std::move(value), std::move(entry), true);
    }

    // The store's monitor: every operation of a concrete store holds it.
    // Re-entrant; stores above (a composite) and the evictor take it too.
    platform::Monitor& getMonitor() const { return lock_; }
    platform::Monitor* getStoreMonitor() const override { return &lock_; }

protected:
    mutable platform::Monitor lock_;
};

}  // namespace store
