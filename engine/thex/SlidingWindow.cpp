/*
 * Keeps a circular queue in a fixed array between the inclusive positions min_ and max_. Equal
 * positions mean one entry, so emptiness has no representation and both the constructor and reset
 * insist on an entry.
 */
#include "thex/SlidingWindow.h"

#include "platform/Exception.h"

namespace thex {

SlidingWindow::SlidingWindow(int32_t length, int32_t first, int32_t last) : array_(length), min_(first), max_(last) {
    if (length <= 0 || first < 0 || last < first || last >= length) {
        throw platform::IllegalArgumentException("Invalid free index window");
    }
    for (int32_t i = first; i <= last; ++i) array_[i] = i;
}

bool SlidingWindow::push(int32_t slot) {
    // Without this check max_ would run past min_ and overwrite the front.
    if (getWindow() >= getLength()) return false;
    max_ = (max_ + 1) % getLength();
    array_[max_] = slot;
    return true;
}

int32_t SlidingWindow::getWindow() const {
    // After wrapping, max_ lies below min_: length 10, min 8 and max 1 give 1 + 10 - 8 + 1 = 4
    // entries.
    return min_ <= max_ ? max_ - min_ + 1 : max_ + getLength() - min_ + 1;
}

void SlidingWindow::reset(const std::vector<int32_t>& entries) {
    if (entries.empty() || entries.size() > array_.size()) {
        throw platform::IllegalArgumentException("Invalid free index window");
    }
    for (size_t i = 0; i < entries.size(); ++i) array_[i] = entries[i];
    min_ = 0;
    max_ = static_cast<int32_t>(entries.size()) - 1;
}

std::string SlidingWindow::toString() const {
    return "min=" + std::to_string(min_) + ":max=" + std::to_string(max_) + ":span=" + std::to_string(getWindow()) +
           ":size=" + std::to_string(getLength());
}

}  // namespace thex
