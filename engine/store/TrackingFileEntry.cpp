#include "store/TrackingFileEntry.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"

#include <cstdio>
#include <utility>

namespace store {

TrackingFileEntry::TrackingFileEntry(Token, std::shared_ptr<FileEntry> target, std::shared_ptr<Tracker> tracker,
                                     std::string trackerTarget)
    : FilterFileEntry(std::move(target)), tracker_(std::move(tracker)), trackerTarget_(std::move(trackerTarget)) {
    if (!tracker_) throw platform::NullPointerException("tracker");
}

std::shared_ptr<TrackingFileEntry> TrackingFileEntry::create(std::shared_ptr<FileEntry> target,
                                                             std::shared_ptr<Tracker> tracker,
                                                             std::string trackerTarget) {
    // The entry keeps the target's name; the tracker reads it from there.
    auto entry = std::make_shared<TrackingFileEntry>(Token{}, std::move(target), tracker, std::move(trackerTarget));
    const std::string& name = entry->getTrackerTarget();
    return tracker->track(name, std::move(entry));
}

std::shared_ptr<platform::InputStream> TrackingFileEntry::openStream() {
    std::shared_ptr<platform::InputStream> stream = target_->openStream();
    try {
        // A copy: the local one goes at return, leaving the tracked handle
        // the only holder.
        return tracker_->track(trackerTarget_, stream);
    } catch (...) {
        // Not handed out: the file is released at once.
        if (stream) {
            try {
                stream->close();
            } catch (...) {
            }
        }
        throw;
    }
}

std::string TrackingFileEntry::toString() const {
    char tracker[32];
    std::snprintf(tracker, sizeof tracker, "ObjectTracker@%p", static_cast<const void*>(tracker_.get()));
    return "TrackingFileEntry[super=" + FilterFileEntry::toString() + ",tracker=" + tracker +
           ",trackerTarget=" + trackerTarget_ + "]";
}

}  // namespace store
