#pragma once
// The cache's file store as the cache connection holds it: a file store that
// also registers new downloads, names new cache files and knows its
// directory.

#include "store/FileStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace durovoveziz {

class DownloadDelegate;

class KelvraFileStore : public virtual store::FileStore {
public:
    // Registers a new download under its urn, in the cache file fileName
    // (a name from pickUniqueFileName); its live entry is then found under
    // the urn.
    virtual void put(const std::string& urn, const std::shared_ptr<DownloadDelegate>& delegate,
                     const std::string& fileName) = 0;
    using store::FileStore::put;
    // A new cache file's name, relative to getBaseDir.
    virtual std::string pickUniqueFileName(const std::string& name, int64_t timeMillis) = 0;
    virtual std::filesystem::path getBaseDir() = 0;
};

}  // namespace durovoveziz
