#pragma once
// A file-entry store that defers deleting a content file until no reader
// holds it: entries it hands out, and the streams opened from them, are
// tracked under their key, and a removal leaves a marker file (the name with
// ".del" appended) beside the content file and queues the deletion of both
// until the last of them is released. Deletions run on the tracker's pool
// (at most 20 at a time), never on the caller's thread. Nothing reads the
// marker; when the process ends first, both files stay.

#include "store/PrimitiveFileEntryStore.h"
#include "store/TrackedPrimitiveStore.h"
#include "store/TrackingFileEntry.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace store {

class TrackingPrimitiveFileEntryStore : public PrimitiveFileEntryStore, public TrackedPrimitiveStore {
public:
    static constexpr int32_t MAX_DELETIONS = 20;

    TrackingPrimitiveFileEntryStore(std::filesystem::path baseDir, std::shared_ptr<EntryStore> entryStore,
                                    std::shared_ptr<FileEntryFactory> factory);

    // Starts every deletion still waiting (held or not), then closes the
    // base store. Later deletions and entries fail with "closed".
    void close() override;
    // No entry or stream of the key is held now.
    bool isReadyForRemoval(const std::string& key) override;
    std::string toString() const override;

    const std::shared_ptr<TrackingFileEntry::Tracker>& getTracker() const { return tracker_; }

protected:
    // The base store's entry, tracked under key; empty without a record.
    Value readObject(const std::string& key, const std::filesystem::path& file) override;
    // Creates the marker (an existing one is fine; platform::IOException
    // when it cannot be made) and hands the deletion of the file and the
    // marker to the tracker. platform::IllegalStateException "closed" after
    // close; platform::InterruptedIOException when interrupted while waiting
    // for a free deletion slot.
    void deleteObject(const std::string& key, const std::filesystem::path& file) override;

private:
    const std::shared_ptr<TrackingFileEntry::Tracker> tracker_;
};

}  // namespace store
