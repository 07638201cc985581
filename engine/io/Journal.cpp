/*
 * Keeps the written ranges and the target path in memory and mirrors them into the property table,
 * which the base class saves. Loading goes the other way, from table to fields. Ranges reach the
 * table only through flushWritten, so addByteRange, flush, close and clear go through it, while a
 * new target is stored at once. The methods that touch this state hold lock_ throughout, so fields
 * and table change together.
 */
#include "io/Journal.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/FileUtil.h"

#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.Journal");
    return log;
}

int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path absoluteForm(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

}  // namespace

Journal::Journal(fs::path file, Clock wallClock, int64_t rewriteInterval)
    : AsyncPersistentProps(std::move(file), rewriteInterval), wallClock_(std::move(wallClock)) {
    loadFromSuper();
}

Journal::~Journal() {
    try {
        Journal::close();
    } catch (...) {
        // Already closed, or the last rewrite failed; the base class makes
        // its own last attempt.
    }
}

int64_t Journal::now() const { return wallClock_ ? wallClock_() : systemMillis(); }

fs::path Journal::getJournalFile(const std::string& contentHashName) {
    // Refused before any path is built: "a/b" and "a..b" both fail, though the second holds no
    // separator.
    if (contentHashName.empty() || contentHashName.find_first_of("/\\") != std::string::npos ||
        contentHashName.find("..") != std::string::npos)
        throw platform::IllegalArgumentException("Illegal journal name: " + contentHashName);
    return util::FileUtil::safeBelmoorFile("tmp/" + contentHashName + SUFFIX);
}

std::shared_ptr<Journal> Journal::openEmpty(const std::string& contentHashName, Clock wallClock) {
    const fs::path file = getJournalFile(contentHashName);
    std::error_code ec;
    const fs::path parent = file.parent_path();
    // The error code is not read; the second directory check decides, so a directory made
    // meanwhile by another process passes.
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        fs::create_directories(parent, ec);
        if (!fs::is_directory(parent, ec))
            throw platform::IllegalStateException("Failed to ensure that file exists: Couldn't create parent dirs: " +
                                                  file.string());
    }
    if (!fs::exists(file, ec)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            throw platform::IllegalStateException("Failed to ensure that file exists: " +
                                                  std::system_category().message(errno));
        ::close(fd);
    }
    auto journal = std::make_shared<Journal>(file, std::move(wallClock));
    // The clear drops entries left from an earlier use; the flush then writes "bytes" back as
    // empty text.
    journal->clear();
    journal->flush();
    return journal;
}

void Journal::loadFromSuper() {
    platform::Synchronized sync(lock_);
    const std::optional<std::string> bytes = getProperty(BYTES_KEY);
    written_ = util::RangeSet();
    if (bytes) {
        try {
            written_ = util::RangeSet::parse(*bytes);
        } catch (const platform::ParseException&) {
            LOG4CXX_WARN(logger(), "Corrupt journal: " << getFile().string());
            written_ = util::RangeSet();
        }
    }
    const std::optional<std::string> file = getProperty(FILE_KEY);
    if (file) {
        f_ = fs::path(*file);
    } else {
        f_.reset();
    }
}

void Journal::setTargetFile(const fs::path& f) {
    platform::Synchronized sync(lock_);
    f_ = f;
    // f_ keeps the path as given and the table its absolute form, so a later loadFromSuper turns a
    // relative target absolute.
    setProperty(FILE_KEY, absoluteForm(f).string());
}

void Journal::addByteRange(const util::Range& range) {
    platform::Synchronized sync(lock_);
    written_.add(range);
    // Signed difference: with the clock set back nothing is refreshed until
    // it has passed the last refresh again.
    if (now() - lastFlushWrittenTime_ > FLUSH_WRITTEN_INTERVAL) flushWritten();
}

void Journal::flushWritten() {
    platform::Synchronized sync(lock_);
    lastFlushWrittenTime_ = now();
    setProperty(BYTES_KEY, written_.toString());
}

void Journal::flush() {
    platform::Synchronized sync(lock_);
    flushWritten();
    AsyncPersistentProps::flush();
}

void Journal::close() {
    platform::Synchronized sync(lock_);
    flushWritten();
    AsyncPersistentProps::close();
}

void Journal::clear() {
    platform::Synchronized sync(lock_);
    // Throws on a closed journal before anything is emptied.
    flushWritten();
    AsyncPersistentProps::clear();
    // Reading the emptied table back resets written_ and f_; otherwise the next refresh would
    // store the old ranges again.
    loadFromSuper();
}

util::RangeSet Journal::getByteRanges() {
    platform::Synchronized sync(lock_);
    // A copy, so the caller can use it without the lock while writes go on.
    return written_.clone();
}

std::optional<fs::path> Journal::getTargetFile() {
    platform::Synchronized sync(lock_);
    return f_;
}

}  // namespace io
