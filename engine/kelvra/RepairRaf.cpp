#include "kelvra/RepairRaf.h"

#include "kelvra/URLSnarferThreadPool.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <utility>

namespace kelvra {

RepairRaf::RepairRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed,
                     const util::RangeSet& constraint)
    : RepairRaf(std::move(raf), std::move(committed), constraint, &RepairRaf::fetchWorkerUrl) {}

RepairRaf::RepairRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed,
                     const util::RangeSet& constraint, WriterLookup writerOf)
    : ConstrainedRaf(std::move(raf), std::move(committed), constraint), writerOf_(std::move(writerOf)) {
    if (!writerOf_) throw platform::NullPointerException("writerOf");
}

void RepairRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    // Asked before the io lock is taken: the lookup takes the fetch worker's
    // own lock, which must never nest inside the chain's.
    const std::optional<std::string> writer = len != 0 ? writerOf_() : std::nullopt;
    IoLockGuard g(*this);
    if (!writer) {
        ConstrainedRaf::seekAndWrite(pos, b, off, len);
        return;
    }
    // The bytes this write may store; what it did store is what of them is no
    // longer unwritten afterwards (the lock is held throughout, and the
    // write-once write takes written runs out of the unwritten bytes one by
    // one, so a failure part way leaves the stored runs recorded correctly).
    const util::RangeSet candidates = util::RangeSet(requestRange(pos, len)).intersect(unwrittenSet());
    std::exception_ptr failure;
    try {
        ConstrainedRaf::seekAndWrite(pos, b, off, len);
    } catch (...) {
        failure = std::current_exception();
    }
    util::RangeSet written = candidates.clone();
    written.remove(unwrittenSet());
    if (!written.isEmpty()) {
        if (everUnwritten_) {
            for (auto& [url, ranges] : urlRanges_)
                if (url != *writer) ranges.remove(written);
        }
        urlRanges_[*writer].add(written);
    }
    if (failure) std::rethrow_exception(failure);
}

void RepairRaf::unwrite(const util::Range& r) {
    IoLockGuard g(*this);
    const util::RangeSet range(r);
    const util::RangeSet neverWritten = range.intersect(unwrittenSet());
    if (!neverWritten.isEmpty())
        throw platform::IllegalArgumentException("Some bytes were never written :" + neverWritten.toString());
    util::RangeSet uncommitted = range.clone();
    uncommitted.remove(committedSet());
    if (!uncommitted.isEmpty())
        throw platform::IllegalArgumentException("Some bytes were never committed :" + uncommitted.toString());
    unwrittenSet().add(r);
    committedSet().remove(r);
    everUnwritten_ = true;
    g.monitor().notifyAll();
}

std::vector<std::string> RepairRaf::getUris(const util::RangeSet& rs) {
    IoLockGuard g(*this);
    std::vector<std::string> uris;
    for (const auto& [url, ranges] : urlRanges_)
        if (!ranges.intersect(rs).isEmpty()) uris.push_back(url);
    return uris;
}

util::RangeSet RepairRaf::getRanges(const std::vector<std::string>& uris) {
    IoLockGuard g(*this);
    util::RangeSet result;
    for (const std::string& uri : uris) {
        auto it = urlRanges_.find(uri);
        if (it != urlRanges_.end()) result.add(it->second);
    }
    return result;
}

util::RangeSet RepairRaf::getRanges(const std::string& uri) { return getRanges(std::vector<std::string>{uri}); }

bool RepairRaf::isEverUnwritten() {
    IoLockGuard g(*this);
    return everUnwritten_;
}

std::optional<std::string> RepairRaf::fetchWorkerUrl() {
    const std::optional<platform::URL> url = URLSnarferThreadPool::currentUrl();
    if (!url) return std::nullopt;
    return url->toExternalForm();
}

}  // namespace kelvra
