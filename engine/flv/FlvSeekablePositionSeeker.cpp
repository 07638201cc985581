/*
 * Scans index entries one by one, keeping only the last one before the target, and stops at the
 * first that is not before it. The two keys on either side of the target are then compared by
 * distance. The input is left just after the last entry read, so a second search needs a stream
 * placed at the entries again.
 */
#include "flv/FlvSeekablePositionSeeker.h"

#include "flv/FlmConstants.h"
#include "flv/IntegerConverter.h"
#include "platform/Exception.h"

#include <array>

namespace flv {

namespace {

constexpr int64_t MAX_TIMESTAMP_TARGET = 4294967295LL;

// Collects one entry over as many short reads as it takes. An end in the middle of an entry counts
// as no entry, so a cut tail is dropped.
bool readEntry(platform::InputStream& in, std::array<uint8_t, FlmConstants::ENTRY_SIZE>& buf) {
    int32_t got = 0;
    while (got < FlmConstants::ENTRY_SIZE) {
        int32_t n = in.read(buf.data(), got, FlmConstants::ENTRY_SIZE - got);
        if (n < 0) return false;
        got += n;
    }
    return true;
}

// |key - target| without overflow (key is 0 or more).
uint64_t distance(int64_t key, int64_t target) {
    return key >= target ? static_cast<uint64_t>(key) - static_cast<uint64_t>(target)
                         : static_cast<uint64_t>(target) - static_cast<uint64_t>(key);
}

}  // namespace

std::optional<FlvSeekablePosition> FlvSeekablePositionSeeker::seek(platform::InputStream* in, int64_t target,
                                                                   bool byTimestamp) {
    if (!in) throw platform::NullPointerException("Null input stream");
    std::optional<FlvSeekablePosition> previous;
    std::array<uint8_t, FlmConstants::ENTRY_SIZE> buf{};
    while (readEntry(*in, buf)) {
        FlvSeekablePosition entry(IntegerConverter::toInt8(buf.data(), buf.size(), 0),
                                  IntegerConverter::toInt3(buf.data(), buf.size(), 8));
        bool goOn;
        if (byTimestamp)
            goOn = target >= 0 && (target > MAX_TIMESTAMP_TARGET || entry.getTimestamp() < target);
        else
            goOn = entry.getPos() < target;
        if (goOn) {
            previous = entry;
            continue;
        }
        // The first entry is already at or past the target, so there is nothing earlier to
        // compare.
        if (!previous) return entry;
        int64_t previousKey = byTimestamp ? previous->getTimestamp() : previous->getPos();
        int64_t entryKey = byTimestamp ? entry.getTimestamp() : entry.getPos();
        // With times 1000 and 2000, target 1400 gives 1000 (600 against 400) and target 1500 gives
        // 2000 (500 each).
        return distance(entryKey, target) <= distance(previousKey, target) ? entry : *previous;
    }
    return previous;
}

}  // namespace flv
