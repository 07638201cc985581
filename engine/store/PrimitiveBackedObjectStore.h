#pragma once
// The object store over three key/value stores:
//   uniqueIdStore  key -> unique id (its keys are the store's keys),
//   valueStore     unique id -> value,
//   entryStore     unique id -> entry record.
// A subclass says how an entry is made for a bare put(key, value) and hears
// each time the stored cost grows or shrinks (bounded stores keep their
// budget and wake their evictor there).
//
// The store repairs itself on reads: a key that points at an id whose value
// or record has gone is removed with the dangling pieces, and a warning is
// logged. Nothing is rolled back when a store below fails half-way; the next
// read repairs what it can.
//
// A subclass may ask for the reads' access updates to be held in memory
// (setAccessBatch), so that a read writes nothing: each entry's newest copy
// waits there, is what getEntry answers, and reaches the record store in one
// batch once maxHeld of them wait or the oldest has waited maxDelay ms (both
// checked on a read), and at close. Any other write of a record replaces its
// held copy. A crash then loses at most the reads counted since the last
// batch, never an entry, key or attribute that was stored.
//
// A subclass may also ask for a read cache of its own (setReadCache): the id
// and value of keys read lately, so that a read of such a key asks none of
// the stores below. Every change of the index or of a value made here drops
// what it touches from it; a subclass that opts in must change its stores
// only through this class. The cache may keep a form of the value other than
// the one handed out (keptForm and issue).
//
// Every operation holds the store's monitor (re-entrant; operations call each
// other), taken before the stores below take theirs. Entries handed out by
// getEntry are the stored objects themselves: const, shared, never changed.

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "store/IndexedPrimitiveStore.h"
#include "store/PrimitiveStore.h"
#include "util/Util.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace store {

template <typename V>
class PrimitiveBackedObjectStore : public AbstractObjectStore<V> {
public:
    using Value = typename ObjectStore<V>::Value;
    using EntryPtr = typename ObjectStore<V>::EntryPtr;
    using KeySet = typename ObjectStore<V>::KeySet;
    using Keys = ObjectStoreEntry::Keys;
    using KeyList = ObjectStoreEntry::KeyList;
    using UniqueIdStore = IndexedPrimitiveStore<const std::string>;
    using ValueStore = PrimitiveStore<V>;
    using EntryStore = PrimitiveStore<const ObjectStoreEntry>;
    // Milliseconds since 1970-01-01 UTC.
    using Clock = std::function<int64_t()>;

    // platform::NullPointerException when a store is missing. The clock stamps
    // accesses; the wall clock by default.
    PrimitiveBackedObjectStore(std::shared_ptr<UniqueIdStore> uniqueIdStore, std::shared_ptr<ValueStore> valueStore,
                               std::shared_ptr<EntryStore> entryStore, Clock clock = {})
        : uniqueIdStore_(std::move(uniqueIdStore)),
          valueStore_(std::move(valueStore)),
          entryStore_(std::move(entryStore)),
          clock_(clock ? std::move(clock) : Clock(&AbstractObjectStoreEntry::currentTimeMillis)) {
        if (!uniqueIdStore_) throw platform::NullPointerException("uniqueIdStore");
        if (!valueStore_) throw platform::NullPointerException("valueStore");
        if (!entryStore_) throw platform::NullPointerException("entryStore");
    }

    using AbstractObjectStore<V>::put;
    using AbstractObjectStore<V>::remove;

    // Index, values, records, in that order. Each is closed even when one
    // before it fails; the first failure is raised afterwards.
    // Held access updates are written first.
    void close() override {
        platform::Synchronized sync(this->lock_);
        std::exception_ptr failure;
        dropReadCache();
        for (auto step : {+[](PrimitiveBackedObjectStore& s) { s.writeHeldAccesses(); },
                          +[](PrimitiveBackedObjectStore& s) { s.uniqueIdStore_->close(); },
                          +[](PrimitiveBackedObjectStore& s) { s.valueStore_->close(); },
                          +[](PrimitiveBackedObjectStore& s) { s.entryStore_->close(); }}) {
            try {
                step(*this);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(this->lock_);
        // A cached key is in the index: each index change of it drops it.
        if (!recent_.empty() && recent_.count(key) != 0) return true;
        return uniqueIdStore_->containsKey(key);
    }

    // An access: the stored entry is replaced by a copy whose statistics
    // count one more read at the current time.
    Value get(const std::string& key) override { return read(key, nullptr); }

    // The read of get, handing out the record it counted on (the held copy,
    // or the one written back) instead of looking the key up again.
    std::pair<Value, EntryPtr> getWithEntry(const std::string& key) override {
        EntryPtr entry;
        Value value = read(key, &entry);
        if (!value) return {};
        return {std::move(value), std::move(entry)};
    }

private:
    // get, and with counted the record as the access left it.
    Value read(const std::string& key, EntryPtr* counted) {
        platform::Synchronized sync(this->lock_);
        std::shared_ptr<const std::string> id;
        Value value;
        Recent* recent = readCacheSize_ > 0 ? findRecent(key) : nullptr;
        if (recent) {
            value = issue(*recent->id, recent->value);
            if (!value) {
                // The kept form no longer stands: read through, as for a
                // key never read.
                forget(key);
                recent = nullptr;
            }
        }
        if (recent) {
            // Its held copy as last seen, while no held copy has gone since.
            if (recent->held && recent->heldGeneration == heldGeneration_) {
                const int64_t now = clock_();
                if (countInPlace(*recent->held, now)) {
                    // Taken before a batch write empties the slot.
                    if (counted) *counted = *recent->held;
                    if (now - heldSince_ >= maxDelay_) writeHeldAccesses();
                    return value;
                }
            }
            id = recent->id;
        } else {
            // peek and getEntry, sharing the index read.
            id = uniqueIdStore_->get(key);
            if (!id) return Value();
            value = valueStore_->get(*id);
            if (!value) {
                removeAllKeys(*id);
                return value;
            }
            if (readCacheSize_ > 0)
                if (Value kept = keptForm(*id, value)) recent = remember(key, id, std::move(kept));
        }
        auto held = held_.find(*id);
        if (held != held_.end()) {
            const int64_t now = clock_();
            if (countInPlace(held->second, now)) {
                if (recent) {
                    recent->held = &held->second;
                    recent->heldGeneration = heldGeneration_;
                }
                if (counted) *counted = held->second;
                if (now - heldSince_ >= maxDelay_) writeHeldAccesses();
                return value;
            }
        }
        EntryPtr entry = held != held_.end() ? held->second : recordOf(key, *id);
        if (!entry) {
            LOG4CXX_WARN(logger(), "peek() was successful, but getEntry() failed.  The preceeding warning message "
                                   "should contain more information.  key="
                                       << key);
            if (uniqueIdStore_->containsKey(key))
                LOG4CXX_WARN(logger(),
                             "For some reason the known key wasn't cleaned up in the failed getEntry().  key=" << key);
            return Value();
        }
        // An entry without statistics has nothing to count.
        if (const auto& seen = entry->getAccessStatistics()) {
            const int64_t now = clock_();
            auto copy = entry->clone();
            auto stats = seen->clone();
            const int64_t count = stats->getAccessCount();
            stats->setAccessCount(count == std::numeric_limits<int64_t>::max() ? count : count + 1);
            stats->setLastAccessTime(now);
            copy->setAccessStatistics(std::move(stats));
            if (counted) *counted = copy;
            if (maxHeld_ == 0)
                updateEntry(std::move(copy));
            else
                holdAccess(*id, std::move(copy), now);
        } else if (counted) {
            *counted = std::move(entry);
        }
        return value;
    }

public:

    // The stored record itself (or its held copy). A key whose record has
    // gone is removed from the index (with any value left under its id) and
    // a warning is logged.
    EntryPtr getEntry(const std::string& key) override {
        platform::Synchronized sync(this->lock_);
        const std::shared_ptr<const std::string> id = uniqueIdStore_->get(key);
        if (!id) return EntryPtr();
        return recordOf(key, *id);
    }

    KeySet keySetClone() override {
        platform::Synchronized sync(this->lock_);
        return uniqueIdStore_->keySetClone();
    }

    // platform::IOException "BUG: non-null result with null entry (or vise
    // versa)" when the existing key's value and record disagree.
    Value link(const std::string& existingKey, const std::string& newKey) override {
        platform::Synchronized sync(this->lock_);
        Value result = peek(existingKey);
        if (existingKey == newKey) return result;
        EntryPtr existing = getEntry(existingKey);
        if (!existing || !result) {
            if (!existing && !result) return result;
            throw platform::IOException("BUG: non-null result with null entry (or vise versa)");
        }
        if (EntryPtr other = getEntry(newKey)) {
            if (other->getUniqueId() == existing->getUniqueId()) return result;
            // The new key leaves its old entry, which goes when that was its
            // only key.
            auto copy = other->clone();
            copy->setKeys(copyAndRemoveKey(other->keys(), newKey));
            updateEntry(std::move(copy));
        }
        auto copy = existing->clone();
        copy->setKeys(appendKey(existing->keys(), newKey));
        updateEntry(std::move(copy));
        indexPut(newKey, existing->getUniqueId());
        return result;
    }

    // The value without an access. A key whose value has gone is removed
    // together with every other key of its entry, and its record.
    Value peek(const std::string& key) override {
        platform::Synchronized sync(this->lock_);
        const std::shared_ptr<const std::string> id = uniqueIdStore_->get(key);
        if (!id) return Value();
        Value value = valueStore_->get(*id);
        if (value) return value;
        removeAllKeys(*id);
        return Value();
    }

    // The entry is made (createEntry) before the monitor is taken.
    Value put(const std::string& key, Value value) override {
        EntryPtr entry = createEntry(key, value);
        return put(key, std::move(value), std::move(entry), true);
    }

    // Only key enters the index; further keys the caller's entry lists are
    // kept in the record but not indexed (link adds keys). An old entry under
    // key loses key and goes when that was its only key. Refused with
    // platform::IllegalArgumentException: an entry without unique id or
    // statistics, or one that does not list key ("Entry must contain key:
    // entry=" ...); with returnPrevious the previous value was already looked
    // up (and repaired) then. platform::NullPointerException for a missing
    // value or entry.
    Value put(const std::string& key, Value value, EntryPtr entry, bool returnPrevious) override {
        if (!value) throw platform::NullPointerException("value");
        if (!entry) throw platform::NullPointerException("entry");
        platform::Synchronized sync(this->lock_);
        Value previous = returnPrevious ? peek(key) : Value();
        // A copy: the entry may be replaced by a merged one below.
        const std::string id = requireUniqueId(*entry);
        const KeyList keys = entry->keys();
        if (!keys || std::find(keys->begin(), keys->end(), key) == keys->end())
            throw platform::IllegalArgumentException("Entry must contain key: entry=" + entry->toString() +
                                                     ", key=" + key);
        const auto& stats = entry->getAccessStatistics();
        if (!stats)
            throw platform::IllegalArgumentException("Entry must carry access statistics: entry=" + entry->toString());
        const int64_t cost = stats->getStorageCost();
        if (cost == 0) LOG4CXX_WARN(logger(), "Entry added with zero storage cost : entry=" << entry->toString());
        if (EntryPtr old = getEntry(key)) {
            util::Util::doAssert(!old->getUniqueId().empty(), "Stored entry without unique id: " + old->toString());
            indexRemove(key);
            if (old->getUniqueId() == id) {
                // The same object stored again (a resumed file's new record):
                // the new record replaces the old one, and the object both
                // name stays; only the old cost goes. Keys the old record
                // had besides this one stay indexed, so the new one lists
                // them too.
                const auto& oldStats = old->getAccessStatistics();
                storeShrunk(oldStats ? std::max<int64_t>(0, oldStats->getStorageCost()) : 0);
                const KeyList others = copyAndRemoveKey(old->keys(), key);
                if (others && !others->empty()) {
                    auto merged = entry->clone();
                    KeyList all = merged->keys();
                    for (const std::string& other : *others)
                        if (!all || std::find(all->begin(), all->end(), other) == all->end())
                            all = appendKey(all, other);
                    merged->setKeys(all);
                    entry = std::move(merged);
                }
            } else {
                auto copy = old->clone();
                copy->setKeys(copyAndRemoveKey(old->keys(), key));
                updateEntry(std::move(copy));
            }
        }
        valuePut(id, std::move(value));
        storeGrew(cost);
        indexPut(key, id);
        updateEntry(std::move(entry));
        return previous;
    }

    KeySet randomKeySetClone(int32_t n) override {
        platform::Synchronized sync(this->lock_);
        return uniqueIdStore_->randomKeySetClone(n);
    }

    Value remove(const std::string& key, bool returnValue) override {
        platform::Synchronized sync(this->lock_);
        EntryPtr entry = getEntry(key);
        if (!entry) return Value();
        const std::string id = entry->getUniqueId();
        util::Util::doAssert(!id.empty(), "Stored entry without unique id: " + entry->toString());
        // The value is read before anything changes. One that cannot be read
        // (its file lost to a crash between the writes of the stores) does
        // not stop the removal the caller asked for: failing half-way left
        // the key out of the index but in its record, and no later remove
        // could end it. The entry's other keys stay; a read of them repairs.
        Value value;
        bool unreadable = false;
        if (returnValue) {
            try {
                value = valueStore_->get(id);
            } catch (const platform::IOException& e) {
                LOG4CXX_WARN(logger(), "Removing " << key << " whose value cannot be read: " << e.what());
                unreadable = true;
            }
        }
        indexRemove(key);
        auto copy = entry->clone();
        if (returnValue && !value && !unreadable) {
            removeAllKeys(id);
            return Value();
        }
        copy->setKeys(copyAndRemoveKey(entry->keys(), key));
        updateEntry(std::move(copy));
        return value;
    }

    // The number of keys, not of entries.
    int32_t size() override {
        platform::Synchronized sync(this->lock_);
        return uniqueIdStore_->size();
    }

    // Writes an entry (a changed copy) back as the record of its id, or, when
    // it has no key left, drops the value and the record and reports the
    // entry's storage cost (0 when it has no statistics or a negative cost)
    // as shrunk. The record goes even when dropping the value fails; that
    // failure is raised afterwards, and no shrink is reported then.
    // platform::IllegalArgumentException for an entry without unique id.
    void updateEntry(EntryPtr entry) {
        if (!entry) throw platform::NullPointerException("entry");
        platform::Synchronized sync(this->lock_);
        const std::string& id = requireUniqueId(*entry);
        if (!held_.empty() && held_.erase(id) != 0) ++heldGeneration_;
        if (valueFollowsRecord_) forgetId(id);
        if (entry->getKeyCount() > 0) {
            entryStore_->put(id, entry);
            return;
        }
        std::exception_ptr failure;
        try {
            valueRemove(id);
        } catch (...) {
            failure = std::current_exception();
        }
        entryStore_->remove(id);
        if (failure) std::rethrow_exception(failure);
        const auto& stats = entry->getAccessStatistics();
        storeShrunk(stats ? std::max<int64_t>(0, stats->getStorageCost()) : 0);
    }

    static log4cxx::LoggerPtr logger() {
        return log4cxx::Logger::getLogger("com.ravazivadazizod.store.PrimitiveBackedObjectStore");
    }

    // Writes the held access updates to the record store now.
    void writeHeldAccesses() {
        platform::Synchronized sync(this->lock_);
        // One by one off the map: a failing write loses only its own count.
        if (!held_.empty()) ++heldGeneration_;
        while (!held_.empty()) {
            auto it = held_.begin();
            const std::string id = it->first;
            EntryPtr entry = std::move(it->second);
            held_.erase(it);
            entryStore_->put(id, std::move(entry));
        }
    }

protected:
    // Holds reads' access updates in memory (see the top of this file):
    // maxHeld 0 writes each one at once, as every store does by default.
    void setAccessBatch(size_t maxHeld, int64_t maxDelayMillis) {
        platform::Synchronized sync(this->lock_);
        maxHeld_ = maxHeld;
        maxDelay_ = maxDelayMillis;
        if (maxHeld_ == 0) writeHeldAccesses();
    }

    // Keeps the id and value of up to size keys read lately (see the top of
    // this file); 0 keeps none, as every store does by default. A store
    // whose values are made from their records (valueFollowsRecord) also
    // drops a key from the cache whenever its record is written, other than
    // by the reads' own access updates, which change only statistics.
    void setReadCache(size_t size, bool valueFollowsRecord = false) {
        platform::Synchronized sync(this->lock_);
        readCacheSize_ = size;
        valueFollowsRecord_ = valueFollowsRecord;
        dropReadCache();
    }

    // The form in which the read cache keeps a value just read from the
    // value store, and the value a read of a cached key hands out: by
    // default the value itself, both ways. A store that hands every reader
    // its own value (one that counts its holders, say) keeps a neutral form
    // and issues a new value over it per read; an empty form is not kept,
    // and an empty issue sends the read to the stores below again. Both run
    // under the store's monitor; issue's failures pass on to the read.
    virtual Value keptForm(const std::string& /*id*/, const Value& value) { return value; }
    virtual Value issue(const std::string& /*id*/, const Value& kept) { return kept; }

    // The entry of a bare put(key, value).
    virtual EntryPtr createEntry(const std::string& key, const Value& value) = 0;
    // Once per value stored, with its entry's storage cost as it is.
    virtual void storeGrew(int64_t cost) = 0;
    // Once per entry dropped, with its storage cost (never negative).
    virtual void storeShrunk(int64_t cost) = 0;

    // A new key list without key. One key left means none remains: the
    // single key is not compared. platform::IllegalArgumentException "Must
    // have at least one key" for an empty list, "Key not found" when key is
    // not in a longer list exactly once.
    static KeyList copyAndRemoveKey(const KeyList& keys, const std::string& key) {
        if (!keys || keys->empty()) throw platform::IllegalArgumentException("Must have at least one key");
        if (keys->size() == 1) return KeyList();
        Keys remaining;
        remaining.reserve(keys->size() - 1);
        size_t found = 0;
        for (const std::string& k : *keys) {
            if (k == key)
                ++found;
            else
                remaining.push_back(k);
        }
        if (found != 1) throw platform::IllegalArgumentException("Key not found");
        return std::make_shared<const Keys>(std::move(remaining));
    }

    // A new key list with key at the end; a list that already holds it is
    // kept as it is, so that no key is listed twice.
    static KeyList appendKey(const KeyList& keys, const std::string& key) {
        Keys grown = keys ? *keys : Keys();
        if (std::find(grown.begin(), grown.end(), key) != grown.end()) return keys;
        grown.push_back(key);
        return std::make_shared<const Keys>(std::move(grown));
    }

    const std::shared_ptr<UniqueIdStore> uniqueIdStore_;
    const std::shared_ptr<ValueStore> valueStore_;
    const std::shared_ptr<EntryStore> entryStore_;

private:
    static const std::string& requireUniqueId(const ObjectStoreEntry& entry) {
        const std::string& id = entry.getUniqueId();
        if (id.empty()) throw platform::IllegalArgumentException("Entry has no unique id: " + entry.toString());
        return id;
    }

    // Takes every key of the id's entry out of the index and drops the entry
    // with its value. Without a record nothing is done (keys that point at
    // the id stay in the index; the next getEntry of each removes it).
    void removeAllKeys(const std::string& id) {
        EntryPtr record = heldOrStored(id);
        if (!record) return;
        auto copy = record->clone();
        if (const KeyList keys = copy->keys())
            for (const std::string& k : *keys) indexRemove(k);
        copy->setKeys(KeyList());
        updateEntry(std::move(copy));
    }

    struct Recent {
        std::shared_ptr<const std::string> id;
        Value value;
        // The id's slot in held_ when last seen; good while heldGeneration_
        // is what it was then (slots of a node map stay put until erased).
        EntryPtr* held = nullptr;
        uint64_t heldGeneration = 0;
    };

    Recent* findRecent(const std::string& key) {
        auto it = recent_.find(key);
        return it == recent_.end() ? nullptr : &it->second;
    }
    // A full cache starts afresh: cheaper than keeping an order of use, and a
    // hot set smaller than the cache is back after one read of each key.
    Recent* remember(const std::string& key, const std::shared_ptr<const std::string>& id, const Value& value) {
        if (recent_.size() >= readCacheSize_) dropReadCache();
        auto [it, added] = recent_.try_emplace(key, Recent{id, value});
        if (added) ++recentIds_[*id];
        return &it->second;
    }
    void dropReadCache() {
        recent_.clear();
        recentIds_.clear();
    }
    // Every change of the index or of a value goes through these four.
    void indexPut(const std::string& key, const std::string& id) {
        forget(key);
        uniqueIdStore_->put(key, std::make_shared<const std::string>(id));
    }
    void indexRemove(const std::string& key) {
        forget(key);
        uniqueIdStore_->remove(key);
    }
    void valuePut(const std::string& id, Value value) {
        forgetId(id);
        valueStore_->put(id, std::move(value));
    }
    void valueRemove(const std::string& id) {
        forgetId(id);
        valueStore_->remove(id);
    }
    void forget(const std::string& key) {
        if (recent_.empty()) return;
        auto it = recent_.find(key);
        if (it == recent_.end()) return;
        auto count = recentIds_.find(*it->second.id);
        if (count != recentIds_.end() && --count->second == 0) recentIds_.erase(count);
        recent_.erase(it);
    }
    // Keys of one id are rare: a value changed under one that is cached
    // drops the whole cache.
    void forgetId(const std::string& id) {
        if (!recentIds_.empty() && recentIds_.count(id) != 0) dropReadCache();
    }

    // The record of id: its held copy, else the stored one.
    EntryPtr heldOrStored(const std::string& id) {
        if (!held_.empty()) {
            auto it = held_.find(id);
            if (it != held_.end()) return it->second;
        }
        return entryStore_->get(id);
    }

    // getEntry's steps after the index read of key gave id.
    EntryPtr recordOf(const std::string& key, const std::string& id) {
        EntryPtr record = heldOrStored(id);
        if (record) return record;
        indexRemove(key);
        auto bare = std::make_shared<AbstractObjectStoreEntry>();
        bare->setUniqueId(id);
        updateEntry(std::move(bare));
        LOG4CXX_WARN(logger(), "A reverse index entry has unexpectedly disappeared. This may result in a storage leak "
                               "due to orphaned keys not being properly reclaimed in the index.  key="
                                   << key << ", id=" << id);
        return EntryPtr();
    }

    // A held copy that nobody else holds (nothing handed it out since it was
    // made here, and its statistics are its own) is counted where it is,
    // sparing two allocations per read. Held copies are made only by get,
    // as an AbstractObjectStoreEntry clone carrying an AccessStatisticsImpl
    // clone, both non-const objects, so changing them is sound; no other
    // thread can reach them without this store's monitor.
    static bool countInPlace(const EntryPtr& entry, int64_t now) {
        if (entry.use_count() != 1) return false;
        const auto& stats = static_cast<const AbstractObjectStoreEntry&>(*entry).accessStatistics();
        if (!stats || stats.use_count() != 1) return false;
        auto& own = const_cast<AccessStatisticsImpl&>(static_cast<const AccessStatisticsImpl&>(*stats));
        const int64_t count = own.getAccessCount();
        own.setAccessCount(count == std::numeric_limits<int64_t>::max() ? count : count + 1);
        own.setLastAccessTime(now);
        return true;
    }

    void holdAccess(const std::string& id, std::shared_ptr<AbstractObjectStoreEntry> copy, int64_t now) {
        if (held_.empty()) heldSince_ = now;
        held_[id] = std::move(copy);
        if (held_.size() >= maxHeld_ || now - heldSince_ >= maxDelay_) writeHeldAccesses();
    }

    const Clock clock_;
    size_t maxHeld_ = 0;
    int64_t maxDelay_ = 0;
    // Milliseconds of the clock when the oldest held update was made.
    int64_t heldSince_ = 0;
    std::unordered_map<std::string, EntryPtr> held_;
    // Moves on each removal from held_.
    uint64_t heldGeneration_ = 0;
    size_t readCacheSize_ = 0;
    bool valueFollowsRecord_ = false;
    std::unordered_map<std::string, Recent> recent_;
    // How many cached keys point at each id.
    std::unordered_map<std::string, int32_t> recentIds_;
};

}  // namespace store
