/*
 * Guards a growing range set with availLock_, so that readers and the adding download never touch
 * it at once.
 */
#include "store/LiveFileEntry.h"

namespace store {

util::RangeSet LiveFileEntry::getAvailableBytes() {
    platform::Synchronized sync(availLock_);
    // The copy is made before the lock is released.
    return availBytes_;
}

std::string LiveFileEntry::toString() const {
    platform::Synchronized sync(availLock_);
    return "LiveFileEntry[avail=" + availBytes_.toString() + "]";
}

void LiveFileEntry::addAvailableBytes(const util::Range& range) {
    platform::Synchronized sync(availLock_);
    availBytes_.add(range);
}

}  // namespace store
