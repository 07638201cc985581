#pragma once
// Key -> slot number of every slot in use of an IndexedBuffer: a flat
// open-addressing map from 64-bit keys to 32-bit values, -1 for no slot.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <vector>

namespace thex {

class IndexMap {
public:
    explicit IndexMap(size_t expectedSize) { map_.reserve(expectedSize); }

    // The slot of a key, or -1.
    int32_t get(int64_t key) const {
        auto it = map_.find(key);
        return it == map_.end() ? -1 : it->second;
    }
    void put(int64_t key, int32_t value) { map_[key] = value; }
    void remove(int64_t key) { map_.erase(key); }
    int32_t getValueCount() const { return static_cast<int32_t>(map_.size()); }
    // Copies every slot number into the reusable array `cached` and returns it.
    const std::vector<int32_t>& getValues();
    // Every entry of other, added to this map.
    void putAll(const IndexMap& other) { map_.insert(other.map_.begin(), other.map_.end()); }

private:
    boost::unordered_flat_map<int64_t, int32_t> map_;
    std::vector<int32_t> cached_;
};

}  // namespace thex
