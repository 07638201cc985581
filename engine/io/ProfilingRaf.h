#pragma once
// A diagnostic decorator that times and counts the disk work going through
// it (reads, writes, renames, setReadOnly, setLength), counts the bytes
// moved, and prints a statistics report on the error output when closed.
//
// A failing operation still has its time (and, for reads and writes, its
// count) recorded; its bytes are not counted. The counters are updated after
// the forwarded operation has left the io lock.

#include "io/FilterRaf.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace io {

class ProfilingRaf : public FilterRaf {
public:
    // Wall-clock milliseconds.
    using Clock = std::function<int64_t()>;

    // An empty clock means the system clock; the report goes to the error
    // output unless another stream is given (which must outlive this object).
    explicit ProfilingRaf(std::shared_ptr<Raf> raf, Clock clock = {}, std::ostream* report = nullptr);

    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void renameTo(const std::filesystem::path& dest) override;
    void setReadOnly() override;
    void setLength(int64_t newLength) override;
    // Closes the link and prints the report; nothing is printed when the
    // link's close fails.
    void close() override;

    int64_t getReadTime() const { return readTime_.load(); }
    int64_t getWriteTime() const { return writeTime_.load(); }
    int64_t getHighReadTime() const { return highReadTime_.load(); }
    int64_t getHighWriteTime() const { return highWriteTime_.load(); }
    int64_t getRenameTime() const { return renameTime_.load(); }
    int64_t getSetReadOnlyTime() const { return setReadOnlyTime_.load(); }
    int64_t getSetLengthTime() const { return setLengthTime_.load(); }
    int64_t getBytesRead() const { return bytesRead_.load(); }
    int64_t getBytesWritten() const { return bytesWritten_.load(); }
    int64_t getReadCount() const { return readCount_.load(); }
    int64_t getWriteCount() const { return writeCount_.load(); }

    // The report text for a close that took closeTime ms: an empty line,
    // then eighteen labelled lines.
    std::string report(int64_t closeTime) const;

private:
    int64_t now() const;
    void trapReadStats(int64_t start);
    void trapWriteStats(int64_t start);

    Clock clock_;
    std::ostream* report_;
    std::atomic<int64_t> readTime_{0};
    std::atomic<int64_t> writeTime_{0};
    std::atomic<int64_t> highReadTime_{0};
    std::atomic<int64_t> highWriteTime_{0};
    std::atomic<int64_t> renameTime_{0};
    std::atomic<int64_t> setReadOnlyTime_{0};
    std::atomic<int64_t> setLengthTime_{0};
    std::atomic<int64_t> bytesRead_{0};
    std::atomic<int64_t> bytesWritten_{0};
    std::atomic<int64_t> readCount_{0};
    std::atomic<int64_t> writeCount_{0};
};

}  // namespace io
