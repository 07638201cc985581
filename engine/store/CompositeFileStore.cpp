/*
 * Combines two stores under one lock and keeps a count of their distinct keys. The operations that
 * reach the stores set sizeInvalid_ first, lookups included, because even a read can make the
 * primary drop a dangling key. size() then recounts through updateSize and answers from size_
 * until the flag is set again. link and putSecondary take a key out of one store when it goes into
 * the other, but put leaves a secondary copy where it is, so a key can be in both.
 */
#include "store/CompositeFileStore.h"

#include "platform/Exception.h"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace store {

CompositeFileStore::CompositeFileStore(std::shared_ptr<MemoryFileStore> primary, std::shared_ptr<FileStore> secondary)
    : primary_(std::move(primary)), secondary_(std::move(secondary)) {
    // The members are tested, not the parameters, which the moves above have emptied.
    if (!primary_) throw platform::NullPointerException("primary");
    if (!secondary_) throw platform::NullPointerException("secondary");
    platform::Synchronized sync(lock_);
    // A failed count does not stop construction: updateSize assigns size_ last, so it is still 0
    // then.
    try {
        updateSize();
    } catch (const platform::IOException&) {
    }
    // The first size() counts again.
    sizeInvalid_ = true;
}

bool CompositeFileStore::containsKey(const std::string& key) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    return primary_->containsKey(key) || secondary_->containsKey(key);
}

CompositeFileStore::Value CompositeFileStore::get(const std::string& key) {
    {
        platform::Synchronized sync(lock_);
        sizeInvalid_ = true;
        if (Value value = primary_->get(key)) return value;
    }
    // A key leaves the primary for the secondary (putSecondary, link) or
    // for nowhere (remove) only within one hold of this monitor: a key the
    // primary did not have just now is in the secondary or nowhere. The
    // secondary, which reads its records from disk, is therefore asked
    // without this monitor, so that readers do not wait for one another.
    return secondary_->get(key);
}

CompositeFileStore::EntryPtr CompositeFileStore::getEntry(const std::string& key) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    EntryPtr entry = primary_->getEntry(key);
    return entry ? entry : secondary_->getEntry(key);
}

std::shared_ptr<FileEntry> CompositeFileStore::getFileEntry(const std::string& key) { return get(key); }

CompositeFileStore::KeySet CompositeFileStore::keySetClone() {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    KeySet keys = primary_->keySetClone();
    KeySet more = secondary_->keySetClone();
    // merge leaves keys that are already present behind in more, so a key of both stores is listed
    // once.
    keys.merge(more);
    return keys;
}

CompositeFileStore::Value CompositeFileStore::link(const std::string& existingKey, const std::string& newKey) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    Value result = primary_->link(existingKey, newKey);
    if (result) {
        secondary_->remove(newKey, false);
        return result;
    }
    result = secondary_->link(existingKey, newKey);
    // Lookups ask the primary first, so an old entry left there under newKey would hide the new
    // link.
    if (result) primary_->remove(newKey, false);
    return result;
}

CompositeFileStore::Value CompositeFileStore::peek(const std::string& key) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    Value value = primary_->peek(key);
    return value ? value : secondary_->peek(key);
}

CompositeFileStore::Value CompositeFileStore::put(const std::string& key, Value value) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    return primary_->put(key, std::move(value));
}

CompositeFileStore::Value CompositeFileStore::put(const std::string& key, Value value, EntryPtr entry,
                                                  bool returnPrevious) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    // The previous value is looked up in the primary alone; one in the secondary under the same
    // key is hidden, not returned.
    return primary_->put(key, std::move(value), std::move(entry), returnPrevious);
}

void CompositeFileStore::putSecondary(const std::string& key, Value value, EntryPtr entry) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    // Removed first, since a copy left in the primary would keep answering for the key; the
    // caller's pointer keeps the value alive meanwhile.
    primary_->remove(key, false);
    secondary_->put(key, std::move(value), std::move(entry), false);
}

CompositeFileStore::KeySet CompositeFileStore::randomKeySetClone(int32_t n) {
    // Must come before the cast to size_t below, which would turn -1 into a huge number and select
    // every key.
    if (n < 0) throw platform::IllegalArgumentException("n must be >= 0: " + std::to_string(n));
    const KeySet all = keySetClone();
    // Pointers into all, which must outlive them; the shuffle swaps pointers instead of strings
    // and runs on this snapshot without the lock.
    std::vector<const std::string*> keys;
    keys.reserve(all.size());
    for (const std::string& k : all) keys.push_back(&k);
    const size_t take = std::min(keys.size(), static_cast<size_t>(n));
    std::mt19937_64 random(std::random_device{}());
    // The first `take` places of a partial Fisher-Yates shuffle.
    for (size_t i = 0; i < take; ++i) {
        // With 5 keys and n = 2, the draws come from places 0 to 4, then 1 to 4, so no key is
        // taken twice. An empty set gives take = 0 and never reaches the subtraction.
        std::uniform_int_distribution<size_t> pick(i, keys.size() - 1);
        std::swap(keys[i], keys[pick(random)]);
    }
    KeySet result;
    for (size_t i = 0; i < take; ++i) result.insert(*keys[i]);
    return result;
}

CompositeFileStore::Value CompositeFileStore::remove(const std::string& key, bool returnValue) {
    platform::Synchronized sync(lock_);
    sizeInvalid_ = true;
    Value first = primary_->remove(key, returnValue);
    // Asked even after a hit in the primary, or a hidden secondary copy would reappear under the
    // key.
    Value second = secondary_->remove(key, returnValue);
    return first ? first : second;
}

int32_t CompositeFileStore::size() {
    platform::Synchronized sync(lock_);
    if (!sizeInvalid_) return size_;
    try {
        updateSize();
        sizeInvalid_ = false;
    } catch (const platform::IOException&) {
        // The last count stands; the next size() tries again.
    }
    return size_;
}

void CompositeFileStore::updateSize() {
    KeySet primaryKeys;
    int64_t primarySize = 0;
    {
        // Held across both calls so that the key set and the count describe the same moment; it is
        // released before the secondary is asked.
        platform::Synchronized primarySync(primary_->getMonitor());
        primaryKeys = primary_->keySetClone();
        primarySize = primary_->size();
    }
    int64_t overlap = 0;
    for (const std::string& k : primaryKeys)
        if (secondary_->containsKey(k)) ++overlap;
    // Primary {a, b} and secondary {b, c, d} give 2 + 3 - 1 = 4.
    const int64_t total = primarySize + secondary_->size() - overlap;
    // Two int32_t counts can add up to more than one holds: 2000000000 + 1000000000 without
    // overlap is stored as 2147483647.
    size_ = static_cast<int32_t>(std::clamp<int64_t>(total, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace store
