#include "kelvra/RangeSource.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kelvra {

std::string RangeSource::stateName(int32_t state) {
    switch (state) {
        case AVAILABLE: return "AVAILABLE";
        case DOWNLOADING: return "DOWNLOADING";
        case PIPELINE_AVAILABLE: return "PIPELINE_AVAILABLE";
        case STALLED_AVAILABLE: return "STALLED_AVAILABLE";
        case RETRYING: return "RETRYING";
        case DONE: return "DONE";
        case UNAVAILABLE: return "UNAVAILABLE";
        default: return std::to_string(state);
    }
}

void RangeSource::sortBestFirst(std::vector<std::shared_ptr<RangeSource>>& sources) {
    // compareTo treats rates within 5% of each other as equal and then
    // prefers the shorter connect time; that relation is not transitive, so
    // no comparator built on it is a strict weak order. Instead: order by
    // rate, cut the order into runs whose rates lie within 5% of the run's
    // first (best) rate, and inside a run let the sources that have
    // connected trade places by connect time. Pairs that compareTo decides
    // by rate keep their rate order; pairs it decides by connect time get
    // that order whenever both fall into one run.
    struct Entry {
        std::shared_ptr<RangeSource> source;
        double rate;  // NaN ranks below every number
        int64_t connectTime;
    };
    // Called on every scheduling pass for a handful of sources: the sources
    // are moved, not copied, and the sorts below allocate nothing for such
    // small lists (an insertion sort is as stable as std::stable_sort, so
    // the order is the same). The working lists are the calling thread's
    // own, kept between calls, so that a pass allocates nothing here either;
    // nothing called below sorts sources again.
    struct Scratch {
        std::vector<Entry> entries;
        std::vector<size_t> slots;
        std::vector<Entry> connected;
    };
    thread_local Scratch scratch;
    std::vector<Entry>& entries = scratch.entries;
    std::vector<size_t>& slots = scratch.slots;
    std::vector<Entry>& connected = scratch.connected;
    // Left empty on every way out, also when a rate look-up throws: the
    // lists hold no source between calls.
    struct Clear {
        Scratch& s;
        ~Clear() {
            s.entries.clear();
            s.slots.clear();
            s.connected.clear();
        }
    } clear{scratch};
    entries.clear();
    entries.reserve(sources.size());
    for (auto& s : sources) {
        const double r = s->getRate();
        const int64_t connectTime = s->getLastConnectTime();
        entries.push_back({std::move(s), std::isnan(r) ? -INFINITY : r, connectTime});
    }
    auto stableSort = [](auto first, auto last, auto less) {
        if (last - first > 32) {
            std::stable_sort(first, last, less);
            return;
        }
        for (auto i = first + (first != last ? 1 : 0); i < last; ++i) {
            for (auto j = i; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
        }
    };
    // Equal rates go by connect time, unknown last, so that the order does
    // not depend on the order given (sorting a sorted list keeps it);
    // only sources equal in both keep their order.
    auto tie = [](const Entry& e) { return e.connectTime == -1 ? INT64_MAX : e.connectTime; };
    stableSort(entries.begin(), entries.end(), [&tie](const Entry& a, const Entry& b) {
        if (a.rate != b.rate) return a.rate > b.rate;
        return tie(a) < tie(b);
    });

    for (size_t begin = 0; begin < entries.size();) {
        const double best = entries[begin].rate;
        size_t end = begin + 1;
        // A best rate of 0 (or below, or infinite) gives no ratio: such
        // sources rank by rate alone.
        if (best > 0 && std::isfinite(best)) {
            while (end < entries.size() && (best - entries[end].rate) / best < 0.05) ++end;
        }
        slots.clear();
        connected.clear();
        for (size_t i = begin; i < end; ++i) {
            if (entries[i].connectTime != -1) slots.push_back(i);
        }
        if (slots.size() > 1) {
            for (size_t i : slots) connected.push_back(std::move(entries[i]));
            stableSort(connected.begin(), connected.end(),
                       [](const Entry& a, const Entry& b) { return a.connectTime < b.connectTime; });
            for (size_t k = 0; k < slots.size(); ++k) entries[slots[k]] = std::move(connected[k]);
        }
        begin = end;
    }
    for (size_t i = 0; i < entries.size(); ++i) sources[i] = std::move(entries[i].source);
}

std::size_t RangeSource::rankPosition(const std::vector<std::shared_ptr<RangeSource>>& ranking,
                                      const RangeSource& q) {
    // An own binary search: it needs no ordering guarantee of compareTo to
    // stay within the ranking, where a standard search would.
    std::size_t lo = 0;
    std::size_t hi = ranking.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int32_t c = ranking[mid]->compareTo(q);
        if (c == 0) return mid + 1;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace kelvra
