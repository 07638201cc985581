#pragma once
// The base of file entries that decorate another one: size and available
// bytes are the target's; each subclass opens its own streams.

#include "store/FileEntry.h"

#include <memory>
#include <string>

namespace store {

class FilterFileEntry : public FileEntry {
public:
    // platform::NullPointerException without a target.
    explicit FilterFileEntry(std::shared_ptr<FileEntry> target);

    util::RangeSet getAvailableBytes() override;
    int64_t getFileSize() override;
    // The decorated entry (chains are unwrapped with it).
    const std::shared_ptr<FileEntry>& getTarget() const { return target_; }
    // "FilterFileEntry[target=" + target + "]"
    std::string toString() const override;

protected:
    const std::shared_ptr<FileEntry> target_;
};

}  // namespace store
