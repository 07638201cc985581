#pragma once
// A store of objects under text keys, small enough to stack: a bottom store
// that really holds the data is wrapped by decorators that cache reads or
// delay writes, each owning and closing the store below.
//
// V is the type of the stored objects; values are shared, and an empty
// pointer stands for "absent". Which values a store accepts is its own rule.
// Every operation may fail with platform::IOException.

#include <memory>
#include <string>

namespace store {

template <typename V>
class PrimitiveStore {
public:
    using Value = std::shared_ptr<V>;

    virtual ~PrimitiveStore() = default;

    // Ends the store; a decorator also closes the store below it.
    virtual void close() = 0;
    virtual bool containsKey(const std::string& key) = 0;
    // The value, or empty when the key is absent.
    virtual Value get(const std::string& key) = 0;
    // Stores the value under the key, replacing an earlier one.
    virtual void put(const std::string& key, Value value) = 0;
    // Removing an absent key is not an error.
    virtual void remove(const std::string& key) = 0;

    // Fails, without changing anything, when put(key, value) would be refused
    // by this store for the pair itself (a size limit of the bottom store), so
    // that a decorator that delays writes can refuse the pair to its caller
    // rather than lose it in the background. Decorators pass it down; the
    // default accepts every pair.
    virtual void checkPut(const std::string& /*key*/, const Value& /*value*/) {}

    // A stable identification for thread names and logs.
    virtual std::string toString() const { return "PrimitiveStore"; }
};

}  // namespace store
