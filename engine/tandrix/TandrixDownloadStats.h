#pragma once
// The counters of one proxied download: the bytes the browser side read,
// and when the upstream connection was opened, the first byte read and the
// stream ended or closed (milliseconds since the epoch, -1 while unset).
// The start and first-byte times are set once; the last-byte time takes
// every setting. Read on the download's worker, posted from a pooled thread
// afterwards: every field is atomic.

#include <atomic>
#include <cstdint>

namespace tandrix {

class TandrixDownloadStats {
public:
    int64_t getConsumedByteCount() const { return consumed_.load(); }
    void incrementConsumedByteCount(int64_t n) { consumed_ += n; }
    int64_t getStartTime() const { return start_.load(); }
    void setStartTime(int64_t millis) { setOnce(start_, millis); }
    int64_t getFirstByteTime() const { return firstByte_.load(); }
    void setFirstByteTime(int64_t millis) { setOnce(firstByte_, millis); }
    int64_t getLastByteTime() const { return lastByte_.load(); }
    void setLastByteTime(int64_t millis) { lastByte_.store(millis); }

private:
    static void setOnce(std::atomic<int64_t>& field, int64_t value) {
        int64_t unset = -1;
        field.compare_exchange_strong(unset, value);
    }

    std::atomic<int64_t> consumed_{0};
    std::atomic<int64_t> start_{-1};
    std::atomic<int64_t> firstByte_{-1};
    std::atomic<int64_t> lastByte_{-1};
};

}  // namespace tandrix
