/*
 * Names, creates, deletes, measures and syncs files. Relative paths for the data directory and
 * names picked from URLs pass through one sanitiser, which keeps a small ASCII set and collapses
 * runs of dots. Temporary files are tried beside their target, then in the data directory's tmp,
 * then in the platform's temporary directory. Two separate counters, each with its own lock,
 * supply the numbers in generated names. A durable rename syncs the file before the rename and the
 * directories after it.
 */
#include "util/FileUtil.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "util/BelmoorDirCreator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace util {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.FileUtil");
    return log;
}

constexpr char SEPARATOR = '/';

// The index is an unsigned byte, as a plain char may be negative. Entries not set here stay false,
// among them both slashes and every byte from 0x80 up.
constexpr std::array<bool, 256> makeSafeChars() {
    std::array<bool, 256> safe{};
    for (char c = 'a'; c <= 'z'; ++c) safe[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) safe[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) safe[static_cast<unsigned char>(c)] = true;
    for (char c : {'-', '_', ' ', '.'}) safe[static_cast<unsigned char>(c)] = true;
    return safe;
}

constexpr std::array<bool, 256> safeChars = makeSafeChars();

// Counters step past the int range by wrapping rather than overflowing.
int32_t nextValue(int32_t value) {
    // 2147483647 becomes -2147483648, so a generated name can then hold a minus sign.
    return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

// createAbstractTempFile's names.
struct AbstractCounter {
    std::mutex counterLock;
    int32_t counter = static_cast<int32_t>(std::random_device{}() & 0xffff);
};

AbstractCounter& abstractCounter() {
    static AbstractCounter state;
    return state;
}

// createTempFile's names: its own lock and counter, seeded on first use.
struct TempFileCounter {
    std::mutex lock;
    bool seeded = false;
    int32_t counter = 0;
};

TempFileCounter& tempFileCounter() {
    static TempFileCounter state;
    return state;
}

// Counts the UTF-8 bytes that do not continue a character (10xxxxxx): "é" has two bytes and counts
// as one.
size_t codePointCount(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Creates prefix + number + ".tmp" exclusively in the directory (the platform's
// temporary directory when there is none).
fs::path createTempFileIn(const std::string& prefix, const std::optional<fs::path>& dir) {
    fs::path directory = dir ? *dir : fs::path(platform::SystemProperties::getProperty("io.tmpdir", "/tmp"));
    auto& state = tempFileCounter();
    std::lock_guard lock(state.lock);
    if (!state.seeded) {
        auto now = std::chrono::system_clock::now().time_since_epoch().count();
        std::mt19937 generator(static_cast<std::mt19937::result_type>(now));
        state.counter = static_cast<int32_t>(generator() & 0xffff);
        state.seeded = true;
    }
    for (;;) {
        // Advances before use, so the number after the seed is tried first: a seed of 4711 with
        // the prefix belmoor gives belmoor4712.tmp.
        state.counter = nextValue(state.counter);
        fs::path candidate = directory / (prefix + std::to_string(state.counter) + ".tmp");
        // O_EXCL makes the check and the creation one step: if the name exists, even as a dangling
        // link, open fails with EEXIST and the loop tries the next number.
        int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        int error = errno;
        if (error != EEXIST && error != EINTR)
            throw platform::IOException(candidate.string() + ": " + std::strerror(error));
    }
}

// The URL's path with its query: what follows "scheme://authority", or
// "scheme:", without the fragment.
std::string urlFilePart(const std::string& url) {
    // The fragment goes first, so that a slash or colon in it cannot mislead the searches below.
    std::string rest = url.substr(0, url.find('#'));
    size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        size_t start = rest.find_first_of("/?", schemeEnd + 3);
        return start == std::string::npos ? std::string() : rest.substr(start);
    }
    size_t colon = rest.find(':');
    // Only a letter followed by letters, digits, +, - or . counts as a scheme: data:abc gives abc,
    // while a/b:c stays whole because of its slash.
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return rest.substr(colon + 1);
    }
    return rest;
}


int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
    return sum;
}

// fsync of a file or directory by path, retried on EINTR. Some file systems
// cannot sync a directory at all (EINVAL); there is nothing more to do there.
void syncPath(const fs::path& path, bool directory) {
    int fd;
    do {
        fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        throw platform::IOException(path.string() + ": " + std::strerror(err));
    }
    int err = 0;
    while (::fsync(fd) != 0) {
        // Saved before close, which may change errno; an interrupted sync clears it and tries
        // again.
        err = errno;
        if (err != EINTR) break;
        err = 0;
    }
    ::close(fd);
    if (err != 0 && !(directory && err == EINVAL)) throw platform::IOException(path.string() + ": " + std::strerror(err));
}

fs::path directoryOf(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::optional<fs::path> FileUtil::getBelmoorDir() { return BelmoorDirCreator::getBelmoorDir(); }

// Compares normalised names without looking at the disk, so links are not followed. For the base
// /h/d, the path /h/d/../x becomes /h/x, relatively ../x, and is refused; the base itself gives a
// single dot and is accepted.
bool FileUtil::staysBelow(const fs::path& path, const fs::path& base) {
    fs::path normal = path.lexically_normal();
    if (base.empty()) return !normal.is_absolute() && (normal.empty() || *normal.begin() != "..");
    fs::path rel = normal.lexically_relative(base.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// Builds the path part by part: empty parts are skipped and the others sanitised, so a//b?/../c
// becomes a/b/./c, where the former .. no longer climbs. A part without a single allowed character
// is refused rather than dropped. The data directory is created when missing; directories inside
// it are not.
fs::path FileUtil::safeBelmoorFile(const std::string& relativePath) {
    if (fs::path(relativePath).is_absolute())
        throw platform::IllegalArgumentException(relativePath + " isn't relative");
    fs::path joined;
    size_t start = 0;
    while (start < relativePath.size()) {
        size_t end = relativePath.find(SEPARATOR, start);
        if (end == std::string::npos) end = relativePath.size();
        if (end > start) {
            std::string element = sanitizeFileName(relativePath.substr(start, end - start));
            if (element.empty()) throw platform::IllegalArgumentException("collapsed elemnt");
            joined /= element;
        }
        start = end + 1;
    }
    auto dir = BelmoorDirCreator::getBelmoorDir();
    fs::path result = dir ? (joined.empty() ? *dir : *dir / joined) : joined;
    // Sanitising leaves no "..", so this only guards against a change there.
    if (!staysBelow(result, dir ? *dir : fs::path()))
        throw platform::IllegalArgumentException(relativePath + " leaves the data directory");
    return result;
}

// For the target /d/data.bin the new file is /d/data.bin, a number and .tmp. A failure there is
// only logged, and the file is then made under the data directory's tmp.
fs::path FileUtil::createTempFile(const std::optional<fs::path>& target) {
    if (target) {
        std::error_code ec;
        fs::path absolute = fs::absolute(*target, ec);
        if (ec) absolute = *target;
        // A trailing slash would leave filename() empty; a lone / is kept.
        std::string text = absolute.string();
        while (text.size() > 1 && text.back() == SEPARATOR) text.pop_back();
        absolute = text;
        std::optional<fs::path> dir;
        if (absolute.has_relative_path() && absolute.has_parent_path()) dir = absolute.parent_path();
        std::string prefix = absolute.filename().string();
        if (codePointCount(prefix) < 3) prefix += "belmoor";
        try {
            return createTempFileIn(prefix, dir);
        } catch (const platform::IOException& e) {
            LOG4CXX_DEBUG(logger(), "Temp file beside " << target->string() << " failed: " << e.what());
            return createTempFile(std::nullopt);
        }
    }

    return createTempFileNamed("belmoor");
}

fs::path FileUtil::createTempFileNamed(const std::string& prefix) {
    auto data = BelmoorDirCreator::getBelmoorDir();
    fs::path tmp = data ? *data / "tmp" : fs::path("tmp");
    // Emptied when tmp cannot be created, which makes createTempFileIn use the platform's
    // temporary directory at once and leaves no second place to try.
    std::optional<fs::path> dir = tmp;
    std::error_code ec;
    if (!fs::exists(tmp, ec)) {
        fs::create_directories(tmp, ec);
        if (ec) dir.reset();
    }
    try {
        return createTempFileIn(prefix, dir);
    } catch (const platform::IOException& e) {
        if (dir) {
            LOG4CXX_DEBUG(logger(), "Temp file in " << dir->string() << " failed: " << e.what());
            try {
                return createTempFileIn(prefix, std::nullopt);
            } catch (const platform::IOException&) {
                throw platform::IOException("Unable to create temp file", std::current_exception());
            }
        }
        throw platform::IOException("Unable to create temp file", std::current_exception());
    }
}

// Returns a free name without creating the file. The lock is held through the search, so two
// threads calling at once get different numbers.
fs::path FileUtil::createAbstractTempFile(const std::optional<std::string>& prefix,
                                          const std::optional<std::string>& suffix,
                                          const std::optional<fs::path>& dir) {
    if (!prefix) throw platform::IllegalArgumentException("Prefix must be non-null");
    if (!dir) throw platform::IllegalArgumentException("Base dir must be non-null");
    const std::string& tail = suffix ? *suffix : std::string();
    auto& state = abstractCounter();
    std::lock_guard lock(state.counterLock);
    for (;;) {
        fs::path candidate = *dir / (*prefix + std::to_string(state.counter) + tail);
        state.counter = nextValue(state.counter);
        std::error_code ec;
        // A dangling link is no free name: creating the file would follow it.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

std::string FileUtil::pickSafeFileName(const std::string& url) {
    std::string file = urlFilePart(url);
    std::string name;
    // Trailing separators are passed over, so /docs/ gives docs. The query counts as part of the
    // name: /docs/get?id=7 gives getid7.
    size_t end = file.find_last_not_of("/\\");
    if (end != std::string::npos) {
        size_t sep = file.find_last_of("/\\", end);
        size_t start = sep == std::string::npos ? 0 : sep + 1;
        name = file.substr(start, end + 1 - start);
    }
    name = sanitizeFileName(name);
    return name.empty() ? "index.html" : name;
}

std::string FileUtil::sanitizeFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up belong to non-ASCII characters, none of them safe,
        // so each such character goes whole.
        if (c >= 0x80 || !safeChars[c]) continue;
        // Compares with the last character kept, not the last one read, so a.?.b also ends as a.b
        // and dropping a character cannot bring two dots together.
        if (c == '.' && !out.empty() && out.back() == '.') continue;
        out.push_back(ch);
    }
    return out;
}

bool FileUtil::deleteFile(const std::optional<fs::path>& file) {
    if (!file) return false;
    bool ok = true;
    std::error_code ec;
    // symlink_status: a link to a directory is removed as a link; what it
    // points to is none of our business.
    if (fs::is_directory(fs::symlink_status(*file, ec))) {
        // The entries are collected before any is deleted, so the directory does not change while
        // it is being read.
        std::vector<fs::path> entries;
        bool listed = true;
        fs::directory_iterator it(*file, ec), endIt;
        for (; !ec && it != endIt; it.increment(ec)) entries.push_back(it->path());
        if (ec) listed = false;
        if (listed) {
            for (const auto& entry : entries) {
                if (!deleteFile(entry)) ok = false;
            }
        }
    }
    fs::path absolute = fs::absolute(*file, ec);
    if (ec) absolute = *file;
    LOG4CXX_DEBUG(logger(), "Deleting file " << absolute.string());
    // remove takes only an empty directory, hence the entries first. For a missing file it returns
    // false without an error, which counts as a failure too.
    if (!fs::remove(*file, ec) || ec) {
        LOG4CXX_WARN(logger(), "Unable to delete file " << absolute.string());
        return false;
    }
    return ok;
}

int64_t FileUtil::getDirectoryUsage(const fs::path& dir, const FilenameFilter& filter,
                                    std::set<std::string>& visited) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) return 0;
    // The canonical path identifies a directory however it was reached, so link loops end here and
    // no directory is counted twice. A set reused for a later call makes the directories already
    // in it count 0.
    if (!visited.insert(canonical.string()).second) return 0;

    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec), endIt;
    for (; !ec && it != endIt; it.increment(ec)) entries.push_back(*it);
    if (ec) return 0;

    int64_t sum = 0;
    for (const auto& entry : entries) {
        const fs::path& p = entry.path();
        // Follows links, so that a link to a directory is counted through the
        // visited set rather than skipped.
        auto st = fs::status(p, ec);
        // An entry that cannot be examined is left out; the others still count.
        if (ec) continue;
        if (fs::is_directory(st)) {
            sum = saturatingAdd(sum, getDirectoryUsage(p, filter, visited));
        } else if (fs::is_regular_file(st)) {
            // The filter is asked about files only; directories are entered whatever their names.
            if (filter && !filter(dir, p.filename().string())) continue;
            uintmax_t size = fs::file_size(p, ec);
            if (ec) continue;
            sum = saturatingAdd(sum, static_cast<int64_t>(std::min<uintmax_t>(
                                         size, static_cast<uintmax_t>(std::numeric_limits<int64_t>::max()))));
        }
    }
    return sum;
}

void FileUtil::syncFile(const fs::path& file) { syncPath(file, false); }

void FileUtil::syncDirectory(const fs::path& dir) { syncPath(dir.empty() ? fs::path(".") : dir, true); }

void FileUtil::syncDirectoriesOfRename(const fs::path& from, const fs::path& to) {
    const fs::path toDir = directoryOf(to);
    // The target's directory goes first, so the new entry is synced before the removal of the old
    // one.
    syncDirectory(toDir);
    const fs::path fromDir = directoryOf(from);
    std::error_code ec;
    // A rename within one directory needs a single sync; when the comparison itself fails, the
    // second sync is done anyway.
    if (!fs::equivalent(fromDir, toDir, ec) || ec) syncDirectory(fromDir);
}

// Syncs the contents before the name changes, so that after a crash the new name does not stand
// for data that never reached the disk. A failure in the last step is thrown although the rename
// has already happened.
void FileUtil::renameDurably(const fs::path& from, const fs::path& to) {
    syncFile(from);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        throw platform::IOException(from.string() + " -> " + to.string() + ": " + std::strerror(err));
    }
    syncDirectoriesOfRename(from, to);
}

void FileUtil::skipFully(platform::InputStream& in, int64_t n) {
    if (n <= 0) return;
    constexpr int64_t BUFFER_SIZE = 1024;
    std::vector<uint8_t> buffer;
    int64_t remaining = n;
    while (remaining > 0) {
        // skip may pass over fewer bytes than asked, even none before the end. The clamp keeps an
        // odd return value from making remaining grow or turn negative.
        int64_t done = std::clamp<int64_t>(in.skip(remaining), 0, remaining);
        if (done == 0) {
            if (buffer.empty()) buffer.resize(BUFFER_SIZE);
            // Only a read can tell a stalled skip from the end. With n = 3000 and skips of 2000
            // and then 0, this asks for 1000 bytes; at the end of the stream the message says 3000
            // expected, 2000 got.
            int32_t got = in.read(buffer.data(), 0, static_cast<int32_t>(std::min(BUFFER_SIZE, remaining)));
            if (got < 0)
                throw platform::EOFException("Expected " + std::to_string(n) + ", got " +
                                             std::to_string(n - remaining));
            done = got;
        }
        remaining -= done;
    }
}

}  // namespace util
