#pragma once
// A small persisted property file that records, for one data file while it
// is being written, where the data file lies ("file", its absolute path) and
// which byte ranges have been written to it ("bytes", range-set text such as
// "0-199,500").
//
// The written set lives in memory; the "bytes" entry is refreshed from it at
// most once per second of writing (and at every flush and close), and the
// background writer of the table rewrites the file at most once per second
// after a change, off the writing thread.
//
// Journal files live in the "tmp" folder of the data directory, named after a
// content hash. That name comes from outside (server headers), so it is
// checked before it becomes a path (see getJournalFile).
//
// Lock order: the chain's io lock (held by JournalingRaf) -> this journal's
// lock -> the table's own locks. The journal never takes a chain's lock, and
// the table's writer never takes the journal's lock.

#include "platform/Monitor.h"
#include "util/AsyncPersistentProps.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace io {

class Journal : public util::AsyncPersistentProps {
public:
    static constexpr const char* BYTES_KEY = "bytes";
    static constexpr const char* FILE_KEY = "file";
    static constexpr const char* SUFFIX = ".prop";
    // "bytes" is refreshed by the first write more than this long after the
    // previous refresh.
    static constexpr int64_t FLUSH_WRITTEN_INTERVAL = 1000;

    // Loads the file when it exists (otherwise writes the empty table at
    // once), starts the background writer and reads "bytes" and "file".
    // platform::IOException when the file cannot be read or first written.
    // wallClock gives milliseconds since the epoch; empty means the system
    // clock. rewriteInterval is the table's shortest time between two
    // background rewrites.
    explicit Journal(std::filesystem::path file, Clock wallClock = {},
                     int64_t rewriteInterval = DEFAULT_REWRITE_INTERVAL);
    // Closes the journal with a final refresh when it is still open; never
    // throws.
    ~Journal() override;

    // The journal file for a content-hash name: "tmp/<name>.prop" inside the
    // data directory, resolved through FileUtil::safeBelmoorFile. The name
    // comes from outside, so an empty name, one with a path separator ("/",
    // "\") and one containing ".." are refused first with
    // platform::IllegalArgumentException "Illegal journal name: <name>".
    static std::filesystem::path getJournalFile(const std::string& contentHashName);

    // Opens the journal for a content-hash name emptied: its directory and
    // file are made when missing (platform::IllegalStateException "Failed to
    // ensure that file exists: <reason>" when that fails), then it is loaded,
    // cleared and flushed, so the file holds the date line and "bytes="
    // only. platform::IOException when the journal cannot be read or written.
    static std::shared_ptr<Journal> openEmpty(const std::string& contentHashName, Clock wallClock = {});

    // Rebuilds the written set and the target file from "bytes" and "file".
    // A "bytes" value that is not range-set text logs "Corrupt journal: "
    // with the file's path and leaves the written set empty.
    void loadFromSuper();
    // Sets the target and stores its absolute path under "file".
    void setTargetFile(const std::filesystem::path& f);
    // Adds the range to the written set and refreshes "bytes" when due.
    void addByteRange(const util::Range& range);
    // Refreshes "bytes" now. platform::IllegalStateException "Sorry, we're
    // closed" on a closed journal, or with the writer's error message after
    // the writer failed.
    void flushWritten();
    // Refreshes "bytes" and rewrites the file now, on the calling thread.
    void flush() override;
    // Refreshes "bytes", rewrites the file now and stops the writer. An I/O
    // error leaves the journal open; a closed journal fails as flushWritten.
    void close() override;
    // Refreshes "bytes", then empties the table: no written bytes, no target.
    void clear();

    util::RangeSet getByteRanges();
    std::optional<std::filesystem::path> getTargetFile();

private:
    int64_t now() const;

    // Re-entrant: the operations call one another.
    platform::Monitor lock_;
    Clock wallClock_;
    // All under lock_.
    int64_t lastFlushWrittenTime_ = 0;
    std::optional<std::filesystem::path> f_;
    util::RangeSet written_;
};

}  // namespace io
