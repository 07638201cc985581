#include "util/ObjectTracker.h"

namespace util {

log4cxx::LoggerPtr ObjectTrackerBase::logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.ObjectTracker");
    return log;
}

// The common case, checked with the library.
template class ObjectTracker<std::string>;

}  // namespace util
