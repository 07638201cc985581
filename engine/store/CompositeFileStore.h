#pragma once
// Two file stores seen as one: downloads in progress in the primary (in
// memory), finished files in the secondary (on disk). Lookups ask the
// primary first; new entries always enter the primary, and putSecondary moves
// a key's value over.
//
// Every operation holds the composite's monitor for its whole run and takes
// the primary's or secondary's monitor inside it; the secondary's evictor
// takes only the secondary's, so eviction goes on while the composite is
// idle. close is the subclass's (the live download store ends its downloads
// first).

#include "store/AbstractObjectStore.h"
#include "store/FileEntry.h"
#include "store/FileStore.h"
#include "store/MemoryFileStore.h"

#include <cstdint>
#include <memory>
#include <string>

namespace store {

class CompositeFileStore : public AbstractObjectStore<FileEntry>, public virtual FileStore {
public:
    using Value = ObjectStore<FileEntry>::Value;
    using EntryPtr = ObjectStore<FileEntry>::EntryPtr;
    using KeySet = ObjectStore<FileEntry>::KeySet;

    // platform::NullPointerException when a store is missing.
    CompositeFileStore(std::shared_ptr<MemoryFileStore> primary, std::shared_ptr<FileStore> secondary);

    using AbstractObjectStore<FileEntry>::put;
    using AbstractObjectStore<FileEntry>::remove;

    bool containsKey(const std::string& key) override;
    Value get(const std::string& key) override;
    EntryPtr getEntry(const std::string& key) override;
    // This store's get (as a subclass makes it).
    std::shared_ptr<FileEntry> getFileEntry(const std::string& key) override;
    // Every key of either store.
    KeySet keySetClone() override;
    // A key lives in the store that holds the entry it is linked to and is
    // taken out of the other one.
    Value link(const std::string& existingKey, const std::string& newKey) override;
    Value peek(const std::string& key) override;
    // Into the primary, which makes no entries of its own: fails with
    // platform::UnsupportedOperationException.
    Value put(const std::string& key, Value value) override;
    // Into the primary.
    Value put(const std::string& key, Value value, EntryPtr entry, bool returnPrevious) override;
    // Moves a key's value into the secondary: out of the primary, into the
    // secondary with the given entry.
    void putSecondary(const std::string& key, Value value, EntryPtr entry);
    // Up to n distinct keys drawn at random from the keys of both stores.
    KeySet randomKeySetClone(int32_t n) override;
    // From the primary, then always from the secondary; the primary's value
    // when it had one, else the secondary's. When the secondary fails the key
    // stays removed from the primary.
    Value remove(const std::string& key, bool returnValue) override;
    // The number of distinct keys of the two stores, recounted after any
    // other operation; when the recount fails, the last count.
    int32_t size() override;

    const std::shared_ptr<MemoryFileStore>& getPrimary() const { return primary_; }
    const std::shared_ptr<FileStore>& getSecondary() const { return secondary_; }

protected:
    const std::shared_ptr<MemoryFileStore> primary_;
    const std::shared_ptr<FileStore> secondary_;

private:
    // Caller holds the monitor.
    void updateSize();

    int32_t size_ = 0;
    bool sizeInvalid_ = true;
};

}  // namespace store
