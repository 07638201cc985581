#include "durovoveziz/RafFileEntry.h"

#include "io/CommitRaf.h"
#include "io/RafInputStream.h"
#include "platform/Exception.h"

#include <utility>

namespace durovoveziz {

RafFileEntry::RafFileEntry(std::shared_ptr<store::FileEntry> entry, std::shared_ptr<io::CommitRaf> raf)
    : store::FilterFileEntry(std::move(entry)), raf_(std::move(raf)) {
    if (!raf_) throw platform::NullPointerException("raf");
}

std::shared_ptr<platform::InputStream> RafFileEntry::openStream() { return std::make_shared<io::RafInputStream>(raf_); }

std::string RafFileEntry::toString() const { return "RafFileEntry[" + store::FilterFileEntry::toString() + "]"; }

}  // namespace durovoveziz
