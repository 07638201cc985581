#pragma once
// A point of an FLV file where playback may start: its byte offset and the
// timestamp there. Both are 0 or more (IllegalArgumentException otherwise).

#include <cstdint>
#include <string>

namespace flv {

class FlvSeekablePosition {
public:
    FlvSeekablePosition(int64_t pos, int32_t timestamp);

    int64_t getPos() const { return pos_; }
    int32_t getTimestamp() const { return timestamp_; }
    // "pos=" + pos + ":ts=" + timestamp
    std::string toString() const;

    bool operator==(const FlvSeekablePosition&) const = default;

private:
    int64_t pos_;
    int32_t timestamp_;
};

}  // namespace flv
