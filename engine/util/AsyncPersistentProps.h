#pragma once
// A table of text keys and values kept in memory and saved to one file by a
// background writer. Changes cost a hash-table update and a wake-up; the
// writer rewrites the whole file at most once per rewrite interval (a second
// by default) and only after something changed. flush() and close() write at
// once. An existing file is loaded at construction.
//
// Each rewrite goes to a sibling temporary file ("<name>.tmp") that is then
// renamed over the table's file, so a crash or a failed write leaves the
// previous complete file in place; a leftover temporary file is never read.
// The bytes are synced before the rename and the directory after it, so a
// rewrite that returned survives a crash.
//
// The file is the classic property-file text: a "#" date line, then one
// escaped "key=value" line per entry, every line ended by the platform's line
// separator. Everything outside printable ASCII is escaped, so the file is
// ASCII; the reader takes any ISO-8859-1 text (lines ended by "\n", "\r" or
// "\r\n", comments, continuation lines, ":" or white space as separator).
// Keys and values in memory are UTF-8.
//
// A write error of the writer closes the table; every later change or flush
// fails with an IllegalStateException carrying that error's message.
//
// Lock order: the object's monitor, then the file lock, then the table lock.
// The writer never holds the monitor while it writes the file.

#include "platform/Monitor.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class Thread;
}

namespace util {

class AsyncPersistentProps {
public:
    using Table = std::unordered_map<std::string, std::string>;
    // Milliseconds; only differences between its readings matter.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t DEFAULT_REWRITE_INTERVAL = 1000;
#ifdef _WIN32
    static constexpr const char* LINE_SEPARATOR = "\r\n";
#else
    static constexpr const char* LINE_SEPARATOR = "\n";
#endif
    static constexpr const char* TEMP_SUFFIX = ".tmp";

    // Loads the file when it exists, else creates it with only the date line;
    // then starts the writer thread "Props Writer :<file name>". Fails with
    // the I/O error of loading or of the first write, or with
    // platform::IllegalArgumentException "Malformed \uxxxx encoding.".
    // rewriteInterval is the shortest time between two background rewrites;
    // an empty clock means the steady clock.
    explicit AsyncPersistentProps(std::filesystem::path file, int64_t rewriteInterval = DEFAULT_REWRITE_INTERVAL,
                                  Clock clock = {});
    // Closes the table (writing a pending change) and waits for the writer.
    virtual ~AsyncPersistentProps();
    AsyncPersistentProps(const AsyncPersistentProps&) = delete;
    AsyncPersistentProps& operator=(const AsyncPersistentProps&) = delete;

    // Returns the previous value. platform::IllegalStateException with the
    // writer's error message after a write error, "Sorry, we're closed"
    // after close.
    std::optional<std::string> setProperty(const std::string& key, const std::string& value);
    // Also answers after close or failure.
    std::optional<std::string> getProperty(const std::string& key);
    // Removes every entry; the same state checks as setProperty.
    void clear();
    // Rewrites the file at once, even when nothing changed; does nothing
    // after close. Fails with the writer's pending error as above, or with
    // the I/O error of this write.
    virtual void flush();
    // Writes a pending change at once, then stops accepting changes and ends
    // the writer. An I/O error of that write is passed on and the table stays open.
    virtual void close();

    const std::filesystem::path& getFile() const { return file_; }
    // Rewrites of the file done so far (by the writer, flush, close and the
    // constructor), for diagnostics.
    int64_t getRewriteCount() const { return rewriteCount_.load(); }

    // Appends the file text for a table, with the given date line text (no "#").
    static void render(const Table& table, const std::string& date, std::string& out);
    // Appends the escaped form of one key or value.
    static void escape(std::string_view utf8, bool isKey, std::string& out);
    // Reads file text (ISO-8859-1) into the table; later lines replace earlier ones.
    static void parse(std::string_view bytes, Table& table);
    // The current local time as "EEE MMM dd HH:mm:ss zzz yyyy", English names.
    static std::string formatDate(int64_t epochMillis);

private:
    void run();
    int64_t now() const;
    // Renders the table into the reused buffer and returns a copy, numbered
    // in the order of rendering. Caller holds the monitor.
    std::vector<uint8_t> xGetPropertiesAsByteArray(uint64_t& generation);
    // Replaces the file with the bytes unless a later rendering has already
    // been written; returns the time right after the write. Caller holds ioLock_.
    int64_t xRewritePropertiesFile(const std::vector<uint8_t>& bytes, uint64_t generation);
    // Renders and rewrites; caller holds the monitor and ioLock_.
    void xFlush();
    void xCheckState();
    void xFail(std::exception_ptr error, const std::string& message);
    // Closes without writing and ends the writer; used when close() failed.
    void shutdown() noexcept;

    std::mutex ioLock_;
    int64_t lastFlushTime_ = -1;
    std::filesystem::path file_;
    std::mutex propertiesLock_;
    Table properties_;
    std::exception_ptr ioe_;
    std::string ioeMessage_;
    std::shared_ptr<platform::Thread> propsWriter_;
    std::string baos_;
    bool closed_ = false;
    bool changed_ = false;

    int64_t rewriteInterval_;
    Clock clock_;
    uint64_t renderedGeneration_ = 0;  // guarded by the monitor
    uint64_t writtenGeneration_ = 0;   // guarded by ioLock_
    std::atomic<int64_t> rewriteCount_{0};
    platform::Monitor monitor_;
};

}  // namespace util
