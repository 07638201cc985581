#pragma once
// A store of entries in which one stored value can be reached under several
// text keys. Next to each value the store keeps an entry record: a unique id
// (the name the record and the value are stored under), the ordered keys,
// free attributes and access statistics.
//
// The entry record does not depend on the value type, so it is its own class,
// ObjectStoreEntry, also known as ObjectStore<V>::Entry: record stores,
// evictors and the cache read entries of every store alike.
//
// Stored entries never change. An entry goes into a store and comes out of it
// as std::shared_ptr<const Entry>; a change is made on a clone (a shallow copy
// that shares the key list, attributes and statistics, all of them immutable
// too) by replacing one of its fields, and the copy is written back.
//
// Every operation may fail with platform::IOException from the stores below.

#include "store/AccessStatistics.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class Monitor;
}

namespace store {

class AbstractObjectStoreEntry;

class ObjectStoreEntry {
public:
    using Keys = std::vector<std::string>;
    // Empty pointer: no key list (counts as zero keys).
    using KeyList = std::shared_ptr<const Keys>;
    // What users attach: the disk store keeps a 64-bit file size and the
    // range set of the bytes present.
    using AttributeValue = std::variant<int64_t, std::string, util::RangeSet>;
    using Attributes = std::map<std::string, AttributeValue>;
    // Empty pointer: no attributes.
    using AttributeMap = std::shared_ptr<const Attributes>;

    virtual ~ObjectStoreEntry() = default;

    // A shallow copy, free to have its fields replaced before it is stored.
    virtual std::shared_ptr<AbstractObjectStoreEntry> clone() const = 0;
    // Empty when the entry has none.
    virtual std::shared_ptr<const AccessStatistics> getAccessStatistics() const = 0;
    virtual AttributeMap getAttributes() const = 0;
    // 0 when there is no key list.
    virtual int32_t getKeyCount() const = 0;
    // Empty when the entry has no unique id, which every store refuses.
    virtual const std::string& getUniqueId() const = 0;
    // The keys in order; empty when there is no key list.
    virtual KeyList keys() const = 0;
    virtual std::string toString() const = 0;

    // The text of one attribute value: numbers in decimal, range sets in
    // their text form.
    static std::string attributeText(const AttributeValue& value) {
        if (const auto* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
        if (const auto* s = std::get_if<std::string>(&value)) return *s;
        return std::get<util::RangeSet>(value).toString();
    }
};

template <typename V>
class ObjectStore {
public:
    using Value = std::shared_ptr<V>;
    using Entry = ObjectStoreEntry;
    using EntryPtr = std::shared_ptr<const Entry>;
    using KeySet = std::set<std::string>;

    virtual ~ObjectStore() = default;

    // Closes the store and the stores below it.
    virtual void close() = 0;
    // Whether the key index knows the key.
    virtual bool containsKey(const std::string& key) = 0;
    // The value under the key, or empty; a successful read counts as an
    // access (the entry's statistics are replaced by updated ones).
    virtual Value get(const std::string& key) = 0;
    // The statistics of the key's entry, or empty.
    virtual std::shared_ptr<const AccessStatistics> getAccessStatistics(const std::string& key) = 0;
    // The entry record of the key, or empty; no statistics change.
    virtual EntryPtr getEntry(const std::string& key) = 0;
    // A copy of the set of all keys.
    virtual KeySet keySetClone() = 0;
    // Makes newKey a further key of existingKey's entry and returns
    // existingKey's value; empty: nothing was linked.
    virtual Value link(const std::string& existingKey, const std::string& newKey) = 0;
    // get without counting an access.
    virtual Value peek(const std::string& key) = 0;
    // Stores the value under the key with an entry the store makes itself;
    // returns the previous value or empty.
    virtual Value put(const std::string& key, Value value) = 0;
    // Stores the value with the caller's entry, which must list the key. With
    // returnPrevious the value stored under the key before is looked up and
    // returned; otherwise empty is returned.
    virtual Value put(const std::string& key, Value value, EntryPtr entry, bool returnPrevious) = 0;
    virtual Value put(const std::string& key, Value value, EntryPtr entry) = 0;
    // Up to n keys drawn at random.
    virtual KeySet randomKeySetClone(int32_t n) = 0;
    // remove(key, true).
    virtual Value remove(const std::string& key) = 0;
    // Removes the key; the entry and its value go with their last key. With
    // returnValue the value is looked up and returned, otherwise empty.
    virtual Value remove(const std::string& key, bool returnValue) = 0;
    // The number of keys, not of entries.
    virtual int32_t size() = 0;

    // get and then getEntry of the same key, seen by no other change in
    // between: the value (its read counted as an access) and its record as
    // that access left it; both empty when the key has no value. A store
    // that can answer both from one look-up does so.
    virtual std::pair<Value, EntryPtr> getWithEntry(const std::string& key) {
        Value value = get(key);
        if (!value) return {};
        EntryPtr entry = getEntry(key);
        return {std::move(value), std::move(entry)};
    }

    // The monitor every operation of the store holds, which a caller takes
    // to run several operations as one; none when each operation locks
    // itself in its own way.
    virtual platform::Monitor* getStoreMonitor() const { return nullptr; }
};

}  // namespace store
