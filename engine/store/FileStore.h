#pragma once
// An object store whose values are file entries.

#include "store/FileEntry.h"
#include "store/ObjectStore.h"

#include <memory>
#include <string>

namespace store {

class FileStore : public virtual ObjectStore<FileEntry> {
public:
    // The attributes of a stored file's entry record: its size (int64_t, -1
    // unknown) and the range set of the bytes present.
    static constexpr const char* FILE_SIZE_ATTRIBUTE = "com.ravazivadazizod.store.fileSize";
    static constexpr const char* AVAILABLE_BYTES_ATTRIBUTE = "com.ravazivadazizod.store.availableBytes";

    // The file entry under the key, or empty.
    virtual std::shared_ptr<FileEntry> getFileEntry(const std::string& key) = 0;
};

}  // namespace store
