#pragma once
// The file store of downloads in progress, kept in memory: an object store
// over three memory stores, without a budget. Nothing survives a restart.
// Entries always come from the caller: a bare put(key, value) fails with
// platform::UnsupportedOperationException and stores nothing.

#include "store/FileEntry.h"
#include "store/FileStore.h"
#include "store/PrimitiveBackedObjectStore.h"

#include <memory>
#include <string>

namespace store {

class MemoryFileStore : public PrimitiveBackedObjectStore<FileEntry>, public FileStore {
public:
    explicit MemoryFileStore(Clock clock = {});

    // get (an access) of the key.
    std::shared_ptr<FileEntry> getFileEntry(const std::string& key) override;

protected:
    EntryPtr createEntry(const std::string& key, const Value& value) override;
    void storeGrew(int64_t) override {}
    void storeShrunk(int64_t) override {}
};

}  // namespace store
