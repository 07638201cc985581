#include "kelvra/SuspectScheduler.h"

#include "kelvra/RepairRaf.h"
#include "kelvra/SuspectOrder.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "util/RangeSet.h"

#include <algorithm>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.SuspectScheduler");
    return log;
}

template <typename Container>
std::string listText(const Container& urls) {
    std::string text = "[";
    for (const std::string& url : urls) {
        if (text.size() > 1) text += ", ";
        text += url;
    }
    return text + "]";
}

std::shared_ptr<RepairRaf> required(std::shared_ptr<RepairRaf> raf) {
    if (!raf) throw platform::NullPointerException("repairRaf");
    return raf;
}

}  // namespace

SuspectScheduler::SuspectScheduler(std::shared_ptr<RepairRaf> repairRaf, const util::Range& r)
    : SuspectScheduler(std::move(repairRaf), r, MAX_COMBINATIONS) {}

SuspectScheduler::SuspectScheduler(std::shared_ptr<RepairRaf> repairRaf, const util::Range& r, int64_t maxCombinations)
    : repairRaf_(required(std::move(repairRaf))), r_(r), maxCombinations_(maxCombinations) {
    if (maxCombinations_ < 1) throw platform::IllegalArgumentException("maxCombinations must be >= 1");
}

std::vector<std::string> SuspectScheduler::getCorruptSources() const {
    platform::Synchronized sync(*repairRaf_->getIoLock());
    return {corruptSources_.begin(), corruptSources_.end()};
}

std::vector<std::string> SuspectScheduler::getLastSuspects() const {
    platform::Synchronized sync(*repairRaf_->getIoLock());
    return {lastSuspects_.begin(), lastSuspects_.end()};
}

std::vector<std::string> SuspectScheduler::candidates(std::vector<std::string> writers) {
    std::sort(writers.begin(), writers.end(), SuspectOrder(*this));
    // The previous suspects lead, the one visited last first.
    for (const std::string& url : lastSuspects_) {
        auto at = std::find(writers.begin(), writers.end(), url);
        if (at != writers.end()) std::rotate(writers.begin(), at, at + 1);
    }
    previousUris_.insert(writers.begin(), writers.end());

    std::vector<std::string> list = writers;
    for (const std::string& url : previousUris_)
        if (std::find(writers.begin(), writers.end(), url) == writers.end()) list.push_back(url);
    std::erase_if(list, [this](const std::string& url) { return corruptSources_.contains(url); });
    return list;
}

std::optional<std::vector<std::string>> SuspectScheduler::getNextSuspects() {
    platform::Synchronized sync(*repairRaf_->getIoLock());
    std::vector<std::string> writers = repairRaf_->getUris(util::RangeSet(r_));
    if (writers.empty()) throw platform::IllegalStateException("No uris found for range " + r_.toString());
    if (writers.size() == 1) corruptSources_.insert(writers.front());

    // A set that holds none of the current writers would fetch nothing
    // again, so the first index of a combination must be a writer's. The
    // writers are counted as they stand in the candidate list, that is once
    // the corrupt sources are dropped from it; and when a corrupt source is
    // itself a current writer, every set already holds a writer and any
    // combination may be tried (such as the other sources beside it).
    const bool corruptWriter = std::any_of(writers.begin(), writers.end(),
                                           [this](const std::string& url) { return corruptSources_.contains(url); });
    const std::vector<std::string> list = candidates(writers);
    // Sizes stay far below INT32_MAX: the sources of one download.
    const int32_t n = static_cast<int32_t>(list.size());
    const int32_t w = corruptWriter ? n
                                    : static_cast<int32_t>(std::count_if(list.begin(), list.end(), [&](const std::string& url) {
                                          return std::find(writers.begin(), writers.end(), url) != writers.end();
                                      }));
    LOG4CXX_DEBUG(logger(), "possible suspects: " << listText(list));
    LOG4CXX_DEBUG(logger(), listText(corruptSources_));

    // Combinations by size, each size in ascending lexicographic order; one
    // whose first index reaches w (holding no current writer) ends its size.
    std::vector<int32_t> c;
    int64_t examined = 0;
    for (int32_t k = 0; k <= n;) {
        if (examined == maxCombinations_) {
            LOG4CXX_WARN(logger(), "suspect search for " << r_.toString() << " gave up after " << examined
                                                         << " combinations of " << n << " candidates");
            return std::nullopt;
        }
        ++examined;
        UrlSet suspects = corruptSources_;
        for (int32_t i : c) suspects.insert(list[static_cast<size_t>(i)]);
        if (!suspects.empty() && !previousSuspects_.contains(suspects)) {
            previousSuspects_.insert(suspects);
            lastSuspects_ = suspects;
            return std::vector<std::string>(suspects.begin(), suspects.end());
        }

        int32_t l = k - 1;
        while (l >= 0 && c[static_cast<size_t>(l)] == l + n - k) --l;
        if (l >= 0) {
            ++c[static_cast<size_t>(l)];
            for (int32_t j = l + 1; j < k; ++j) c[static_cast<size_t>(j)] = c[static_cast<size_t>(j - 1)] + 1;
        }
        if (l < 0 || c.front() >= w) {
            ++k;
            c.resize(static_cast<size_t>(k));
            for (int32_t j = 0; j < k; ++j) c[static_cast<size_t>(j)] = j;
        }
    }
    return std::nullopt;
}

}  // namespace kelvra
