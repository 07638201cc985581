/*
 * Connects the per-file steps of the base store to an object tracker, using the store key as the
 * tracker's target. Entries read here are wrapped so that they count as holders of their key, and
 * a removal becomes a task that the tracker runs once the key has no holder. Reading and deleting
 * must therefore use the same key, or a file could go while it is being read.
 */
#include "store/TrackingPrimitiveFileEntryStore.h"

#include "platform/Exception.h"
#include "util/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace store {

TrackingPrimitiveFileEntryStore::TrackingPrimitiveFileEntryStore(fs::path baseDir,
                                                                 std::shared_ptr<EntryStore> entryStore,
                                                                 std::shared_ptr<FileEntryFactory> factory)
    : PrimitiveFileEntryStore(std::move(baseDir), std::move(entryStore), std::move(factory)),
      tracker_(std::make_shared<TrackingFileEntry::Tracker>(MAX_DELETIONS)) {}

void TrackingPrimitiveFileEntryStore::close() {
    platform::Synchronized sync(lock_);
    // The tracker goes first, so waiting deletions are started before the base store ends.
    tracker_->close(true);
    PrimitiveFileEntryStore::close();
}

bool TrackingPrimitiveFileEntryStore::isReadyForRemoval(const std::string& key) {
    platform::Synchronized sync(lock_);
    return !tracker_->isReachable(key);
}

std::string TrackingPrimitiveFileEntryStore::toString() const {
    return "TrackingPrimitiveFileEntryStore[" + getBaseDir().string() + "]";
}

PrimitiveFileEntryStore::Value TrackingPrimitiveFileEntryStore::readObject(const std::string& key,
                                                                           const fs::path& file) {
    Value entry = PrimitiveFileEntryStore::readObject(key, file);
    // Without a record there is nothing to hold, and the caller still sees an empty value.
    if (!entry) return entry;
    return TrackingFileEntry::create(std::move(entry), tracker_, key);
}

void TrackingPrimitiveFileEntryStore::deleteObject(const std::string& key, const fs::path& file) {
    fs::path marker = file;
    marker += ".del";
    // Without O_EXCL a marker left by an earlier removal is simply reused.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        throw platform::IOException("Unable to create " + marker.string() + ": " + std::strerror(err));
    }
    ::close(fd);
    // The paths are captured by value because the task can run after this call has returned. Each
    // file is tested first, since an earlier task for the same key may already have deleted it.
    auto task = [file, marker] {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(file, ec))) util::FileUtil::deleteFile(file);
        if (fs::exists(fs::symlink_status(marker, ec))) util::FileUtil::deleteFile(marker);
    };
    try {
        tracker_->invokeWhenUnreachable(key, std::move(task));
    } catch (const platform::InterruptedException& e) {
        // Callers expect I/O failures from a store, so the interruption is translated and kept as
        // the cause.
        throw platform::InterruptedIOException(e.getMessage(), std::current_exception());
    }
}

}  // namespace store
