#pragma once
// Ranks the writers of a corrupted range: the URL that wrote more positions
// of the range comes first. URLs with equal counts are ordered by their text,
// so the order is a strict weak order (in fact total on distinct URLs) and
// std::sort gets a well-defined, repeatable result.
//
// Each URL's count is taken once, under the repair file's chain lock, and
// kept for the life of the order (copies share what was counted). A sort thus
// sees one consistent set of counts even if the file is written between two
// comparisons; a new ranking needs a new order.

#include "util/RangeSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kelvra {

class SuspectScheduler;

class SuspectOrder {
public:
    // The scheduler must outlive the order.
    explicit SuspectOrder(const SuspectScheduler& scheduler);

    // The number of positions of the scheduler's range that the URL wrote.
    int64_t count(const std::string& url) const;

    // Negative when a comes before b (a wrote more, or as much with the
    // smaller text), positive when after, 0 only for the same text.
    int32_t compare(const std::string& a, const std::string& b) const;

    // The order as a std::sort comparator.
    bool operator()(const std::string& a, const std::string& b) const { return compare(a, b) < 0; }

private:
    const SuspectScheduler* scheduler_;
    util::RangeSet range_;
    std::shared_ptr<std::map<std::string, int64_t>> counts_;
};

}  // namespace kelvra
