#pragma once
// A hash map that remembers the order in which its entries were used and,
// when an insertion takes it over its size bound, drops the entry used least
// recently. A lookup through get() and a store to an existing key move the
// entry to the newest end; containsKey() and iteration do not reorder.
//
// removeEldestEntry() runs after every insertion of a new key, and may itself
// change the map (TimedLruMap drops its markers there); a true result removes
// the eldest entry as it stands after the hook.
//
// Not thread-safe: the owner guards the map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace util {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class LruMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;

private:
    using List = std::list<value_type>;

public:
    // Eldest to newest.
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    explicit LruMap(int32_t maxSize) : maxSize_(maxSize) {
        index_.max_load_factor(0.75f);
        index_.reserve(12);
    }
    virtual ~LruMap() = default;

    // The index points into the list, so neither can simply be copied.
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    int32_t getMaxSize() const { return maxSize_; }
    size_t size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    // The value, moving the entry to the newest end; none when absent.
    std::optional<V> get(const K& key) {
        V* value = find(key);
        if (value == nullptr) return std::nullopt;
        return *value;
    }

    // As get(), without copying: the value stays valid until its entry is removed.
    V* find(const K& key) {
        auto it = index_.find(std::cref(key));
        if (it == index_.end()) return nullptr;
        touch(it->second);
        return &it->second->second;
    }

    bool containsKey(const K& key) const { return index_.find(std::cref(key)) != index_.end(); }

    // Stores the value; returns the previous one, or none for a new key
    // (which then runs removeEldestEntry).
    std::optional<V> put(const K& key, V value) {
        auto it = index_.find(std::cref(key));
        if (it != index_.end()) {
            touch(it->second);
            std::optional<V> previous(std::move(it->second->second));
            it->second->second = std::move(value);
            return previous;
        }
        entries_.emplace_back(key, std::move(value));
        auto node = std::prev(entries_.end());
        try {
            index_.emplace(std::cref(node->first), node);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
        afterInsertion();
        return std::nullopt;
    }

    // The removed value, or none.
    std::optional<V> remove(const K& key) {
        auto it = index_.find(std::cref(key));
        if (it == index_.end()) return std::nullopt;
        auto node = it->second;
        std::optional<V> previous(std::move(node->second));
        index_.erase(it);
        entries_.erase(node);
        return previous;
    }

    void clear() {
        index_.clear();
        entries_.clear();
    }

    // The least recently used entry, or null when empty.
    const value_type* eldest() const { return entries_.empty() ? nullptr : &entries_.front(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Removes the entry an iterator of this map points at; returns the next one.
    iterator erase(const_iterator pos) {
        index_.erase(std::cref(pos->first));
        return entries_.erase(pos);
    }

protected:
    // Run after each insertion of a new key with the eldest entry. The default
    // keeps the map within maxSize.
    virtual bool removeEldestEntry(const value_type& /*eldest*/) {
        return entries_.size() > static_cast<size_t>(maxSize_ < 0 ? 0 : maxSize_);
    }

private:
    struct RefHash {
        size_t operator()(const std::reference_wrapper<const K>& key) const { return Hash{}(key.get()); }
    };
    struct RefEqual {
        bool operator()(const std::reference_wrapper<const K>& a, const std::reference_wrapper<const K>& b) const {
            return KeyEqual{}(a.get(), b.get());
        }
    };

    void touch(iterator node) { entries_.splice(entries_.end(), entries_, node); }

    void afterInsertion() {
        if (entries_.empty()) return;
        if (removeEldestEntry(entries_.front()) && !entries_.empty()) erase(entries_.begin());
    }

    int32_t maxSize_;
    List entries_;
    // Keys refer to the keys stored in the list nodes, which never move.
    std::unordered_map<std::reference_wrapper<const K>, iterator, RefHash, RefEqual> index_;
};

}  // namespace util
