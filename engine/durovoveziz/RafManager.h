#pragma once
// The open-file manager of the cache: one shared random-access file per
// cache file name, so that the download writing a file and every stream
// reading it see the same committed bytes. Users get a handle whose close is
// ignored; only the manager closes the file.
//
// API:
//   createSharedRaf(key, file, committed, length)
//                        builds and registers the shared file of the key and
//                        returns its handle; committed none means nothing is
//                        committed yet, length -1 that it is not known
//   getSharedRaf(key)    the registered handle, or none
//   removeSharedRaf(key) forgets the key and makes its file read-only; the
//                        file stays open for those who hold it
//   shutdown()           closes every registered file
//   getLock()            callers that want the file of a key, created when
//                        missing, hold it around getSharedRaf and
//                        createSharedRaf
//
// Lock order: the manager, then a file's io lock.

#include "util/RangeSet.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace io {
class CommitRaf;
}

namespace platform {
class Monitor;
}

namespace durovoveziz {

class RafManager {
public:
    virtual ~RafManager() = default;

    virtual std::shared_ptr<io::CommitRaf> createSharedRaf(const std::string& key, const std::filesystem::path& file,
                                                           std::shared_ptr<util::RangeSet> committed,
                                                           int64_t length) = 0;
    virtual std::shared_ptr<io::CommitRaf> getSharedRaf(const std::string& key) = 0;
    virtual void removeSharedRaf(const std::string& key) = 0;
    virtual void shutdown() = 0;
    virtual platform::Monitor& getLock() = 0;

protected:
    RafManager() = default;
    RafManager(const RafManager&) = default;
    RafManager& operator=(const RafManager&) = default;
};

}  // namespace durovoveziz
