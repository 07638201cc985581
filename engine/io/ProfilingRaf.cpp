/*
 * Wraps the slow operations of a chain between two clock readings and adds the differences to
 * running totals, which close turns into a text report. The counters are separate atomics updated
 * without a common lock, so a report made while other threads still work may combine values from
 * different moments. Each start time is taken before the operation enters the io lock, so waiting
 * for that lock counts as part of the measured time.
 */
#include "io/ProfilingRaf.h"

#include "platform/Monitor.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>

namespace io {

namespace {

// Floating-point values read as the engine's other diagnostics print them:
// the shortest exact digits with at least one decimal ("100.0"), and
// "Infinity", "-Infinity" or "NaN" for a zero divisor.
std::string formatDouble(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision argument to_chars gives the shortest text that reads back as the same
    // double, which fits easily in 64 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, ec == std::errc() ? end : buf);
    // A whole number such as 4 comes back as "4" and becomes "4.0"; text that already has a point
    // or an exponent is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

ProfilingRaf::ProfilingRaf(std::shared_ptr<Raf> raf, Clock clock, std::ostream* report)
    : FilterRaf(std::move(raf)), clock_(std::move(clock)), report_(report ? report : &std::cerr) {}

// Both ends of an interval must come from this one source, since an injected clock need not agree
// with the system clock.
int64_t ProfilingRaf::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ProfilingRaf::trapReadStats(int64_t start) {
    const int64_t elapsed = now() - start;
    readTime_.fetch_add(elapsed);
    // A read that starts and ends within one millisecond measures 0, so this total charges it 1
    // instead. Reads of 0, 0 and 5 ms give readTime_ 5 and highReadTime_ 7, which bracket the cost
    // of many short reads.
    highReadTime_.fetch_add(elapsed == 0 ? 1 : elapsed);
    readCount_.fetch_add(1);
}

void ProfilingRaf::trapWriteStats(int64_t start) {
    const int64_t elapsed = now() - start;
    writeTime_.fetch_add(elapsed);
    highWriteTime_.fetch_add(elapsed == 0 ? 1 : elapsed);
    writeCount_.fetch_add(1);
}

int32_t ProfilingRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    const int64_t start = now();
    int32_t n;
    // The statistics are recorded on both paths, but the exception goes on unchanged to the
    // caller.
    try {
        n = FilterRaf::seekAndRead(pos, b, off, len);
    } catch (...) {
        trapReadStats(start);
        throw;
    }
    // At the end of the file n is -1 and must not be subtracted from the byte total. Such a read
    // still raises readCount_, and so lowers the mean read size in the report.
    if (n > 0) bytesRead_.fetch_add(n);
    trapReadStats(start);
    return n;
}

void ProfilingRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    const int64_t start = now();
    try {
        FilterRaf::seekAndReadFully(pos, b, off, len);
    } catch (...) {
        trapReadStats(start);
        throw;
    }
    // A normal return means that exactly len bytes were read, so no count has to come back from
    // the link.
    bytesRead_.fetch_add(len);
    trapReadStats(start);
}

void ProfilingRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    const int64_t start = now();
    try {
        FilterRaf::seekAndWrite(pos, b, off, len);
    } catch (...) {
        trapWriteStats(start);
        throw;
    }
    bytesWritten_.fetch_add(len);
    trapWriteStats(start);
}

// Renames, like setReadOnly and setLength, add to a total time only; there is no count, so the
// report gives no mean for them.
void ProfilingRaf::renameTo(const std::filesystem::path& dest) {
    const int64_t start = now();
    try {
        FilterRaf::renameTo(dest);
    } catch (...) {
        renameTime_.fetch_add(now() - start);
        throw;
    }
    renameTime_.fetch_add(now() - start);
}

void ProfilingRaf::setReadOnly() {
    const int64_t start = now();
    try {
        FilterRaf::setReadOnly();
    } catch (...) {
        setReadOnlyTime_.fetch_add(now() - start);
        throw;
    }
    setReadOnlyTime_.fetch_add(now() - start);
}

void ProfilingRaf::setLength(int64_t newLength) {
    const int64_t start = now();
    try {
        FilterRaf::setLength(newLength);
    } catch (...) {
        setLengthTime_.fetch_add(now() - start);
        throw;
    }
    setLengthTime_.fetch_add(now() - start);
}

void ProfilingRaf::close() {
    const int64_t start = now();
    {
        // The lock covers only the link's close. The block ends before the report is built and
        // written, so a slow output stream does not hold up other users of the chain.
        IoLockGuard g(*this);
        link()->close();
    }
    const int64_t closeTime = now() - start;
    *report_ << report(closeTime) << std::flush;
}

std::string ProfilingRaf::report(int64_t closeTime) const {
    const auto d = [](const std::atomic<int64_t>& v) { return static_cast<double>(v.load()); };
    const auto i = [](const std::atomic<int64_t>& v) { return std::to_string(v.load()); };
    // Bytes become KB and milliseconds become seconds before dividing: 2048 bytes in 500 ms is 2.0
    // / 0.5, printed as "4.0 KB/s". With no time recorded the result is Infinity if bytes were
    // moved and NaN if none were.
    const auto rate = [&](const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& time) {
        return formatDouble((d(bytes) / 1024.0) / (d(time) / 1000.0)) + " KB/s";
    };
    // The means divide by the operation counts as doubles, so a file that was never read prints
    // NaN here and does not fail on an integer division by zero.
    const std::pair<const char*, std::string> lines[] = {
        {"Pessimistic Read Time  : ", i(highReadTime_)},
        {"Optimistic Read Time   : ", i(readTime_)},
        {"Pessimistic Write Time : ", i(highWriteTime_)},
        {"Optimistic Write Time  : ", i(writeTime_)},
        {"Rename Time            : ", i(renameTime_)},
        {"SetReadOnly Time       : ", i(setReadOnlyTime_)},
        {"SetLength Time         : ", i(setLengthTime_)},
        {"Close Time             : ", std::to_string(closeTime)},
        {"Bytes Read             : ", i(bytesRead_)},
        {"Bytes Written          : ", i(bytesWritten_)},
        {"Read Count             : ", i(readCount_)},
        {"Write Count            : ", i(writeCount_)},
        {"Mean Read Size         : ", formatDouble(d(bytesRead_) / d(readCount_)) + " bytes"},
        {"Mean Write Size        : ", formatDouble(d(bytesWritten_) / d(writeCount_)) + " bytes"},
        {"Pessimistic Read Rate  : ", rate(bytesRead_, highReadTime_)},
        {"Optimistic Read Rate   : ", rate(bytesRead_, readTime_)},
        {"Pessimistic Write Rate : ", rate(bytesWritten_, highWriteTime_)},
        {"Optimistic Write Rate  : ", rate(bytesWritten_, writeTime_)},
    };
    std::string text = "\n";
    for (const auto& [label, value] : lines) text.append(label).append(value).append("\n");
    return text;
}

}  // namespace io
