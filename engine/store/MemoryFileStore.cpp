/*
 * Builds the in-memory store from three fresh memory stores for ids, values and records, leaving
 * all bookkeeping to the base class.
 */
#include "store/MemoryFileStore.h"

#include "platform/Exception.h"
#include "store/PrimitiveMemoryStore.h"

#include <utility>

namespace store {

MemoryFileStore::MemoryFileStore(Clock clock)
    : PrimitiveBackedObjectStore<FileEntry>(std::make_shared<PrimitiveMemoryStore<const std::string>>(),
                                            std::make_shared<PrimitiveMemoryStore<FileEntry>>(),
                                            std::make_shared<PrimitiveMemoryStore<const ObjectStoreEntry>>(),
                                            std::move(clock)) {}

std::shared_ptr<FileEntry> MemoryFileStore::getFileEntry(const std::string& key) { return get(key); }

MemoryFileStore::EntryPtr MemoryFileStore::createEntry(const std::string& /*key*/, const Value& /*value*/) {
    // The base's put(key, value) calls this before it locks or changes anything, so the throw
    // leaves the stores as they were.
    throw platform::UnsupportedOperationException();
}

}  // namespace store
