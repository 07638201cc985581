#pragma once
// The open-file manager: one shared chain per cache file name, at most
// maxOpenRafs of them registered, the least recently used dropped first.
//
// The chain of a key, outermost first, all on one io lock and one committed
// set (the set given to createSharedRaf):
//   YouCantCloseMeRaf             the handle users get: ignores close and
//                                 setReadOnly
//   PrivilegedWriteOnceCommitRaf  writes only bytes not committed through it
//   kelvra::verifier::PrivilegedReaderRaf
//                                 readers wait for committed bytes; the
//                                 verifier thread holding its key does not
//   the file from the factory's createRaf
//
// Users: every handle given out by createSharedRaf or getSharedRaf counts as
// a user of its chain until the last copy of that handle is dropped. A chain
// that leaves the map (evicted by the bound, removed, or replaced by a new
// chain of its key) is closed when its last user goes, never under a
// download or a reader that still uses it; eviction also makes it read-only
// first. shutdown closes every registered chain at once, users or not.
//
// A new file is created sparse where the platform allows. When committed
// covers [0, length - 1] of a file of known length (length >= 0), [length,
// +inf) is committed at once, so that reads at the end of a complete file
// return instead of waiting. With the length unknown (-1) nothing more is
// committed.
//
// Every operation holds the manager's lock (getLock()); callers that create
// a missing chain hold it around getSharedRaf and createSharedRaf. Lock
// order: the manager, then a chain's io lock.

#include "durovoveziz/FilterCommitRaf.h"
#include "durovoveziz/RafManager.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "platform/Monitor.h"
#include "util/LruMap.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace store {
class FileEntryFactory;
}

namespace durovoveziz {

class PrivilegedWriteOnceCommitRaf;

class RafManagerImpl : public RafManager {
public:
    // The handle: users cannot close it or make it read-only; the manager
    // does, through the privileged forms.
    class YouCantCloseMeRaf : public FilterCommitRaf, public io::PrivilegedReaderCommittableRaf {
    public:
        YouCantCloseMeRaf(std::shared_ptr<PrivilegedWriteOnceCommitRaf> raf, std::shared_ptr<util::RangeSet> committed,
                          std::shared_ptr<const void> key);

        // Logs "close() - " + the file's name; closes nothing.
        void close() override;
        void setReadOnly() override {}
        std::shared_ptr<const void> getKey() override { return key_; }
        void privilegedClose();
        void privilegedSetReadOnly();

    private:
        std::string fileName();

        const std::shared_ptr<const void> key_;
    };

    // The chain of one key and its users.
    class RafWrapper : public std::enable_shared_from_this<RafWrapper> {
    public:
        explicit RafWrapper(std::shared_ptr<YouCantCloseMeRaf> raf) : raf_(std::move(raf)) {}

        const std::shared_ptr<YouCantCloseMeRaf>& getRaf() const { return raf_; }
        // A handle for one more user.
        std::shared_ptr<io::CommitRaf> lease();
        int32_t getUsers() const;
        // The chain has left the map: close it (read-only first when asked)
        // now when nobody uses it, else when its last user goes.
        void release(bool readOnlyFirst);
        // Closed for good, whatever its users.
        void closeNow();

    private:
        void endUse();
        void finish(bool readOnlyFirst);

        const std::shared_ptr<YouCantCloseMeRaf> raf_;
        mutable std::mutex lock_;
        int32_t users_ = 0;
        bool released_ = false;
        bool readOnlyFirst_ = false;
        bool finished_ = false;
    };

    class RafManagerLRUMap : public util::LruMap<std::string, std::shared_ptr<RafWrapper>> {
    public:
        explicit RafManagerLRUMap(int32_t maxOpenRafs) : LruMap(maxOpenRafs) {}

        // Takes the least recently used entry out, then processRemovedLRU.
        void removeLRU();
        // The evicted chain goes read-only and closes once unused.
        void processRemovedLRU(const std::string& key, const std::shared_ptr<RafWrapper>& wrapper);

    protected:
        bool removeEldestEntry(const value_type& eldest) override;
    };

    RafManagerImpl(int32_t maxOpenRafs, std::shared_ptr<store::FileEntryFactory> fileEntryFactory);
    ~RafManagerImpl() override;

    std::shared_ptr<io::CommitRaf> createSharedRaf(const std::string& key, const std::filesystem::path& file,
                                                   std::shared_ptr<util::RangeSet> committed, int64_t length) override;
    std::shared_ptr<io::CommitRaf> getSharedRaf(const std::string& key) override;
    void removeSharedRaf(const std::string& key) override;
    void shutdown() override;
    platform::Monitor& getLock() override { return lock_; }

    // Registered chains (tests and diagnostics).
    size_t size() const;

private:
    mutable platform::Monitor lock_;
    RafManagerLRUMap sharedRafs_;
    const std::shared_ptr<store::FileEntryFactory> fileEntryFactory_;
};

}  // namespace durovoveziz
