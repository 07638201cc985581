#pragma once
// A key/value store of texts over one page database: the key index (key ->
// unique id) of the cache's object stores, in the database name + "-index".
// A key and its value may not exceed 8008 bytes together.

#include "durovoveziz/AbstractSdbmStore.h"

#include <filesystem>
#include <string>

namespace durovoveziz {

class PrimitiveSdbmStringStore : public AbstractSdbmStore<const std::string> {
public:
    PrimitiveSdbmStringStore(std::filesystem::path baseDir, std::string name);

    Value get(const std::string& key) override;
    // platform::NullPointerException for an empty value; the database's
    // failures for an empty key ("key too small: 0") or a pair that is too
    // big, with nothing written.
    void put(const std::string& key, Value value) override;
    // The database's refusal of a pair put would refuse.
    void checkPut(const std::string& key, const Value& value) override;
};

}  // namespace durovoveziz
