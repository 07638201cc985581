#pragma once
// The base of the entry of a download in progress, whose available bytes
// still grow. The real live entry answers size and available bytes itself and
// opens its own streams; this base only keeps a set of the ranges added.

#include "platform/Monitor.h"
#include "store/FileEntry.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <string>

namespace store {

class LiveFileEntry : public FileEntry {
public:
    // A copy of the ranges added so far.
    util::RangeSet getAvailableBytes() override;
    // Not known here: -1.
    int64_t getFileSize() override { return -1; }
    // "LiveFileEntry[avail=" + ranges + "]"
    std::string toString() const override;

protected:
    void addAvailableBytes(const util::Range& range);

    mutable platform::Monitor availLock_;
    util::RangeSet availBytes_;
};

}  // namespace store
