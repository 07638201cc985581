#pragma once
// Chooses, for one corrupted range under repair, which source URLs to suspect
// next: the bytes the suspects wrote in the range are fetched again from the
// other sources. Every answer is a set never answered before, smaller sets
// first; the URLs that wrote most of the range, and the previous suspects,
// are tried first. Once every combination has been tried there is no answer
// and the repair gives up.
//
// A URL that is the only writer of the range is known to be corrupt and is
// part of every later answer. A URL that wrote bytes of the range at an
// earlier call stays a candidate even after its bytes were rewritten by
// others.
//
// Lives on the download's internal dispatch thread; every operation runs
// under the repair file's chain lock, so the records it reads do not change
// while it ranks and searches.

#include "util/Range.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvra {

class RepairRaf;

class SuspectScheduler {
public:
    // Each call starts its search again from the empty combination and skips
    // the sets already answered, so one call may examine up to 2^n
    // combinations of its n candidates. That work is done while every writer
    // of the data file waits on the chain lock, and a download may have many
    // sources, so a call examines at most this many combinations and then
    // answers none (the repair fails as if every combination had been
    // tried). Lists of up to 16 candidates are searched completely; past
    // that only the first 65536 combinations (smallest sets, biggest writers
    // first) ever become answers, far more repair attempts than any download
    // makes.
    static constexpr int64_t MAX_COMBINATIONS = int64_t{1} << 16;

    // platform::NullPointerException when repairRaf is empty.
    SuspectScheduler(std::shared_ptr<RepairRaf> repairRaf, const util::Range& r);
    // The same with another bound on the combinations one call examines
    // (at least 1).
    SuspectScheduler(std::shared_ptr<RepairRaf> repairRaf, const util::Range& r, int64_t maxCombinations);

    // The next set of suspects (in no particular order), or none when every
    // combination has been tried. platform::IllegalStateException
    // "No uris found for range <r>" when no URL recorded bytes of the range;
    // nothing changes then.
    std::optional<std::vector<std::string>> getNextSuspects();

    std::vector<std::string> getCorruptSources() const;
    std::vector<std::string> getLastSuspects() const;
    const util::Range& getRange() const { return r_; }
    const std::shared_ptr<RepairRaf>& getRepairRaf() const { return repairRaf_; }

private:
    using UrlSet = std::set<std::string>;

    // The candidate list of one call: ranked writers, then earlier writers.
    std::vector<std::string> candidates(std::vector<std::string> writers);

    std::shared_ptr<RepairRaf> repairRaf_;
    util::Range r_;
    int64_t maxCombinations_;
    // All under the chain lock.
    UrlSet lastSuspects_;
    std::set<UrlSet> previousSuspects_;
    UrlSet corruptSources_;
    UrlSet previousUris_;
};

}  // namespace kelvra
