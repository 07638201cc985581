#pragma once
// A file entry whose holders are counted by an object tracker: the entry
// itself and every stream opened from it are tracked under trackerTarget, so
// that work queued for the target (deleting the file) waits until the last of
// them is released.

#include "store/FilterFileEntry.h"
#include "util/ObjectTracker.h"

#include <memory>
#include <string>

namespace store {

class TrackingFileEntry : public FilterFileEntry {
public:
    using Tracker = util::ObjectTracker<std::string>;

    // A new entry over target, already tracked: the entry counts as held
    // until the last copy of the returned pointer goes. Fails with
    // platform::IllegalStateException "closed" once the tracker is closed.
    static std::shared_ptr<TrackingFileEntry> create(std::shared_ptr<FileEntry> target,
                                                     std::shared_ptr<Tracker> tracker, std::string trackerTarget);

    // The target's stream, tracked until it is released. When the tracker is
    // closed the stream is closed again and platform::IllegalStateException
    // "closed" raised.
    std::shared_ptr<platform::InputStream> openStream() override;
    // "TrackingFileEntry[super=" + the filter form + ",tracker=" + tracker +
    // ",trackerTarget=" + trackerTarget + "]"
    std::string toString() const override;

    const std::string& getTrackerTarget() const { return trackerTarget_; }

private:
    struct Token {};

public:
    TrackingFileEntry(Token, std::shared_ptr<FileEntry> target, std::shared_ptr<Tracker> tracker,
                      std::string trackerTarget);

private:
    const std::shared_ptr<Tracker> tracker_;
    const std::string trackerTarget_;
};

}  // namespace store
