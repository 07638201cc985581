#pragma once
// A stored file entry whose streams read the cache file's shared chain, so
// that a reader waits for bytes still being written and the open-file
// manager counts it as a user of the chain for as long as the stream lives.
// Size and available bytes are the wrapped entry's.

#include "store/FilterFileEntry.h"

#include <memory>
#include <string>

namespace io {
class CommitRaf;
}

namespace durovoveziz {

class RafFileEntry : public store::FilterFileEntry {
public:
    // platform::NullPointerException without an entry or a file.
    RafFileEntry(std::shared_ptr<store::FileEntry> entry, std::shared_ptr<io::CommitRaf> raf);

    // A new stream over the shared file from position 0; for a complete
    // file, one that can offer the file as a region (io::RafInputStream).
    std::shared_ptr<platform::InputStream> openStream() override;
    std::string toString() const override;

    const std::shared_ptr<io::CommitRaf>& getRaf() const { return raf_; }

private:
    const std::shared_ptr<io::CommitRaf> raf_;
};

}  // namespace durovoveziz
