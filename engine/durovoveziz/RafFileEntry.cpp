#include "durovoveziz/RafFileEntry.h"

#include "io/CommitRaf.h"
#include "io/RafInputStream.h"
#include "platform/Exception.h"
#include "util/RangeSet.h"

#include <utility>

namespace durovoveziz {

RafFileEntry::RafFileEntry(std::shared_ptr<store::FileEntry> entry, std::shared_ptr<io::CommitRaf> raf)
    : store::FilterFileEntry(std::move(entry)), raf_(std::move(raf)) {
    if (!raf_) throw platform::NullPointerException("raf");
}

std::shared_ptr<platform::InputStream> RafFileEntry::openStream() {
    // A complete file's bytes are final: its readers may hand them on as a
    // file region. A file without a range record that names a size is a
    // complete one.
    const int64_t size = getFileSize();
    int64_t complete = -1;
    if (size > 0) {
        const util::RangeSet available = getAvailableBytes();
        if (available.isEmpty() || (available.getRangeCount() == 1 && available.getFirst().getMin() == 0 &&
                                    available.getFirst().getMax() >= size - 1))
            complete = size;
    }
    return std::make_shared<io::RafInputStream>(raf_, complete);
}

std::string RafFileEntry::toString() const { return "RafFileEntry[" + store::FilterFileEntry::toString() + "]"; }

}  // namespace durovoveziz
