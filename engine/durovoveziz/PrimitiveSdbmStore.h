#pragma once
// A key/value store of object-store entry records over one page database:
// the record store (unique id -> entry) of the cache's object stores, in the
// database name + "-meta".
//
// A record is a tag byte and a version byte, then the entry written through
// the record stream: unique id, key list, the six access statistics in their
// stored order (inflation value, access count, last access time, creation
// time, storage cost, retrieval cost), attributes; each of the last three
// may be absent and stays absent. Texts are kept byte for byte; a range set
// attribute in its text form. Bytes that are not exactly one such record
// (a text of the index store, a cut or foreign value) are refused with
// platform::IOException, and the pair stays in the database.
//
// A key and its record may not exceed 8008 bytes together, which bounds how
// many keys and ranges an entry may have.

#include "durovoveziz/AbstractSdbmStore.h"
#include "store/ObjectStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace durovoveziz {

class PrimitiveSdbmStore : public AbstractSdbmStore<const store::ObjectStoreEntry> {
public:
    static constexpr uint8_t RECORD_TAG = 0xE5;
    static constexpr uint8_t RECORD_VERSION = 1;

    PrimitiveSdbmStore(std::filesystem::path baseDir, std::string name);

    Value get(const std::string& key) override;
    // platform::NullPointerException for an empty value; the database's
    // failures for an empty key or a pair that is too big, nothing written.
    void put(const std::string& key, Value value) override;
    void checkPut(const std::string& key, const Value& value) override;

    static std::vector<uint8_t> encode(const store::ObjectStoreEntry& entry);
    // platform::IOException for bytes that are not one record.
    static std::shared_ptr<const store::ObjectStoreEntry> decode(std::span<const uint8_t> bytes);
};

}  // namespace durovoveziz
