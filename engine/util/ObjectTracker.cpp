#include "util/ObjectTracker.h"

namespace util {

void ObjectTrackerBase::ReferenceQueue::enqueue(Handle handle) noexcept {
    try {
        platform::Synchronized sync(monitor_);
        notices_.push_back(handle);
        monitor_.notify();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Could not post an accessor notice: " << platform::describe(e));
    }
}

ObjectTrackerBase::Handle ObjectTrackerBase::ReferenceQueue::remove() {
    platform::Synchronized sync(monitor_);
    while (notices_.empty()) monitor_.wait();
    const Handle handle = notices_.front();
    notices_.pop_front();
    return handle;
}

log4cxx::LoggerPtr ObjectTrackerBase::logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.ObjectTracker");
    return log;
}

// The common case, checked with the library.
template class ObjectTracker<std::string>;

}  // namespace util
