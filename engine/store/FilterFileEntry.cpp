/*
 * Forwards size and available bytes to the wrapped entry and leaves openStream abstract.
 */
#include "store/FilterFileEntry.h"

#include "platform/Exception.h"

#include <utility>

namespace store {

FilterFileEntry::FilterFileEntry(std::shared_ptr<FileEntry> target) : target_(std::move(target)) {
    // Checked once here, so the forwarding methods can dereference the const target_ without a
    // test.
    if (!target_) throw platform::NullPointerException("target");
}

util::RangeSet FilterFileEntry::getAvailableBytes() { return target_->getAvailableBytes(); }

int64_t FilterFileEntry::getFileSize() { return target_->getFileSize(); }

std::string FilterFileEntry::toString() const { return "FilterFileEntry[target=" + target_->toString() + "]"; }

}  // namespace store
